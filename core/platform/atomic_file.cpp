#include "core/platform/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QIODevice>
#include <QSaveFile>

namespace orv {
namespace {

// Hands every write straight to the save file and remembers one that did not land whole: a write
// cut short by a full disk reports the bytes it got without an error.
class Sink final : public QIODevice {
public:
    explicit Sink(QSaveFile& file) : file_(file) {}

    bool whole() const { return whole_; }
    qint64 written() const { return written_; }
    void start() {
        whole_ = true;
        written_ = 0;
    }
    void spoil() { whole_ = false; }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override {
        if (!whole_) return -1;
        if (file_.write(data, size) != size) {
            whole_ = false;
            return -1;
        }
        written_ += size;
        return size;
    }

private:
    QSaveFile& file_;
    bool whole_ = true;
    qint64 written_ = 0;
};

bool syncedToDisk(int fd) {
    for (;;) {
        if (::fsync(fd) == 0) return true;
        if (errno != EINTR) return false;
    }
}

qint64 sizeOf(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? qint64(status.st_size) : -1;
}

}  // namespace

struct AtomicFile::Impl {
    explicit Impl(const QString& path) : file(path), sink(file) {}

    QSaveFile file;
    Sink sink;
};

AtomicFile::AtomicFile(const QString& path) : impl_(std::make_unique<Impl>(path)) {
    impl_->file.setDirectWriteFallback(false);
}

AtomicFile::~AtomicFile() { cancel(); }

bool AtomicFile::open(std::optional<QFileDevice::Permissions> permissions) {
    Impl& d = *impl_;
    if (d.file.isOpen() || !d.file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return false;
    }
    d.sink.start();
    if ((permissions && !d.file.setPermissions(*permissions)) ||
        !d.sink.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        cancel();
        return false;
    }
    return true;
}

QIODevice& AtomicFile::device() { return impl_->sink; }

bool AtomicFile::write(const QByteArray& bytes) { return impl_->sink.write(bytes) == bytes.size(); }

bool AtomicFile::commit(const Rename& rename) {
    Impl& d = *impl_;
    if (!d.file.isOpen()) return false;
    // The bytes must be in the file and on the device before the file may take the name.
    const int fd = d.file.handle();
    const bool landed = d.sink.whole() && d.file.flush() &&
                        d.file.error() == QFileDevice::NoError && syncedToDisk(fd) &&
                        sizeOf(fd) == d.sink.written();
    if (!landed) {
        cancel();
        return false;
    }
    d.sink.close();
    const bool renamed = rename ? rename(d.file) : d.file.commit();
    if (!renamed) cancel();
    return renamed;
}

void AtomicFile::cancel() {
    Impl& d = *impl_;
    d.sink.spoil();
    if (d.sink.isOpen()) d.sink.close();
    if (!d.file.isOpen()) return;
    // A cancelled save's commit removes its temporary file and leaves the path alone.
    d.file.cancelWriting();
    (void)d.file.commit();
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes,
                         std::optional<QFileDevice::Permissions> permissions) {
    AtomicFile file(path);
    return file.open(permissions) && file.write(bytes) && file.commit();
}

}  // namespace orv
