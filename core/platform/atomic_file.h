#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QFileDevice>
#include <QString>

class QIODevice;
class QSaveFile;

namespace orv {

// A file replaced whole, and only once every byte of it is on the disk. The bytes go to a
// temporary file beside the path, unbuffered, so that the write which meets a full disk fails
// there; commit() renames only when every byte was taken and flushed to the device. Until then,
// and after any failure, the path keeps its old file and the temporary file is removed. (Qt's save
// file opened buffered commits a file that a full disk cut short.)
class AtomicFile {
public:
    // The save file's own commit, the rename; tests stand in for it to make it fail.
    using Rename = std::function<bool(QSaveFile&)>;

    explicit AtomicFile(const QString& path);
    // Discards an uncommitted write.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Starts the temporary file, never writing in place; given permissions, it has exactly those
    // before the first byte. False when it cannot be made so.
    bool open(std::optional<QFileDevice::Permissions> permissions = std::nullopt);
    // For writers that stream into a device: a write that does not reach the file whole fails,
    // and so does every later one.
    QIODevice& device();
    // Every byte, or false.
    bool write(const QByteArray& bytes);
    // Renames the temporary file over the path once everything written is on the disk; false,
    // with the write discarded, when anything was lost or the rename fails.
    bool commit(const Rename& rename = {});
    // Removes the temporary file; the path is left as it was.
    void cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The whole file in one step through AtomicFile: false when it did not land whole, and then the
// old file is as it was.
bool writeFileAtomically(const QString& path, const QByteArray& bytes,
                         std::optional<QFileDevice::Permissions> permissions = std::nullopt);

}  // namespace orv
