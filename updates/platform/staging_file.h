#pragma once

#include <memory>

#include <QFile>
#include <QString>

namespace orv::updates {

// A staging file opened for reading and writing, owner read and write only, never through a
// symbolic link; empty when that fails.
std::unique_ptr<QFile> openStagingFile(const QString& path, bool truncate);

// Holds `bytes` of disk space for the open file (its allocation and its size), so that a full
// volume fails before the first byte is written.
bool reserveSpace(QFile& file, qint64 bytes);

// The file's bytes have reached the disk.
bool flushToDisk(QFile& file);

}  // namespace orv::updates
