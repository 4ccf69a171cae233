/*
 * Provides a tmpfs that can be filled to its last block and emptied again on demand. The volume is
 * either mounted by the public constructor or taken from the environment by prepared(). Both
 * routes end in openFilling(), whose descriptor fill() and release() then use to grow and shrink
 * one file. Failures are kept as text for error() rather than thrown, and without the descriptor
 * fill() and release() answer false.
 */
#include "tests/support/small_volume.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

namespace orv::test {
namespace {

constexpr qint64 kPage = 4096;

// Writes until the volume refuses: pages first, then single bytes into the last page.
void writeUntilFull(int fd) {
    const QByteArray page(kPage, 'f');
    // A page that is refused or only partly written ends the first round; the second then takes
    // what is left byte by byte.
    for (qint64 piece : {kPage, qint64(1)}) {
        for (;;) {
            const ssize_t count = ::write(fd, page.constData(), size_t(piece));
            // A signal interrupting the write does not mean the volume is full, so the same piece
            // is tried again.
            if (count < 0 && errno == EINTR) continue;
            if (count != piece) break;
        }
    }
}

}  // namespace

struct SmallVolume::Impl {
    // Deleted with Impl, after the destructor's body has detached the mount, so the removal meets
    // the bare directory.
    std::unique_ptr<QTemporaryDir> mountPoint;
    QString path;
    QString error;
    // Stays false for a volume from prepared(), which the destructor therefore leaves mounted.
    bool mounted = false;
    int filling = -1;
};

QString SmallVolume::unavailable() {
    if (::geteuid() != 0) return QStringLiteral("mounting a file system needs root");
    if (qEnvironmentVariable("ORV_PRIVATE_MOUNTS") == QLatin1String("1")) return {};
    const QString why = qEnvironmentVariable("ORV_MOUNTS_UNAVAILABLE");
    return why.isEmpty() ? QStringLiteral(
                               "not run in a private mount namespace "
                               "(tests/peers/private-mounts.sh)")
                         : why;
}

SmallVolume::SmallVolume() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<SmallVolume> SmallVolume::prepared() {
    // std::make_unique cannot reach the private constructor, hence the plain new.
    std::unique_ptr<SmallVolume> volume(new SmallVolume());
    Impl& d = *volume->impl_;
    d.path = qEnvironmentVariable("ORV_SMALL_VOLUME");
    if (d.path.isEmpty()) {
        const QString why = qEnvironmentVariable("ORV_MOUNTS_UNAVAILABLE");
        d.error = why.isEmpty() ? QStringLiteral(
                                      "no volume prepared for the test "
                                      "(tests/peers/private-mounts.sh --volume)")
                                : why;
        return volume;
    }
    volume->openFilling();
    return volume;
}

SmallVolume::SmallVolume(qint64 bytes) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.mountPoint = std::make_unique<QTemporaryDir>();
    d.path = d.mountPoint->path();
    d.error = unavailable();
    if (!d.error.isEmpty()) return;
    if (!d.mountPoint->isValid()) {
        d.error = QStringLiteral("no mount point");
        return;
    }
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    if (::mount("tmpfs", QFile::encodeName(d.path).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.constData()) != 0) {
        d.error =
            QStringLiteral("cannot mount a tmpfs: ") + QString::fromLocal8Bit(strerror(errno));
        return;
    }
    d.mounted = true;
    openFilling();
}

void SmallVolume::openFilling() {
    Impl& d = *impl_;
    d.filling = ::open(QFile::encodeName(d.path + "/.filling").constData(),
                       O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (d.filling < 0) d.error = QStringLiteral("cannot make the filling");
}

SmallVolume::~SmallVolume() {
    Impl& d = *impl_;
    if (d.filling >= 0) ::close(d.filling);
    // Lazily, should a program under test still hold a file there.
    if (d.mounted) ::umount2(QFile::encodeName(d.path).constData(), MNT_DETACH);
}

const QString& SmallVolume::error() const { return impl_->error; }

const QString& SmallVolume::path() const { return impl_->path; }

bool SmallVolume::fill(qint64 room) {
    Impl& d = *impl_;
    // Truncating does not move the file offset. Without this seek, a fill after release() would
    // start writing beyond the end and leave a hole that takes no space.
    if (d.filling < 0 || ::lseek(d.filling, 0, SEEK_END) < 0) return false;
    writeUntilFull(d.filling);
    const off_t filled = ::lseek(d.filling, 0, SEEK_END);
    // Rounds up to whole pages: room 5000 gives 9095 / 4096 = 2 pages, so 8192 bytes are freed,
    // while room 0 frees nothing.
    const qint64 freed = (room + kPage - 1) / kPage * kPage;
    // When other files hold so much that the filling is smaller than the room wanted, cutting it
    // cannot make that room.
    if (filled < freed || ::ftruncate(d.filling, filled - freed) != 0) return false;
    return available() >= room;
}

bool SmallVolume::release() { return impl_->filling >= 0 && ::ftruncate(impl_->filling, 0) == 0; }

qint64 SmallVolume::available() const {
    struct statvfs status {};
    if (::statvfs(QFile::encodeName(impl_->path).constData(), &status) != 0) return -1;
    // f_bavail counts blocks of f_frsize bytes, hence the product.
    return qint64(status.f_bavail) * qint64(status.f_frsize);
}

}  // namespace orv::test
