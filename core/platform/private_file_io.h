#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

class QFile;

namespace orv {

// True when the path itself (never followed) is a symbolic link.
bool isSymbolicLink(const QString& path);

// Replaces the file whole through a temporary file in the same directory, owner read and write
// only; there is no writing in place, so a reader sees the old or the new content.
bool savePrivateFile(const QString& path, const QByteArray& bytes);

// The content of a regular file opened without following a link; empty when it cannot be read or
// holds more than maxSize bytes.
std::optional<QByteArray> readRegularFile(const QString& path, qint64 maxSize);

// Opens the file for reading when the path, links followed, names a regular file; anything else
// (a FIFO, a device, a directory) is refused at once instead of blocking the caller.
bool openRegularFile(QFile& file, const QString& path);

// Makes the directories (with their parents) and sets the last one to owner-only access; false
// when the path is a symbolic link or that cannot be done.
bool makeOwnerOnlyDirectory(const QString& path);

// Flushes a directory's entries to disk.
void syncDirectory(const QString& path);

}  // namespace orv
