/*
 * Returns the SHA-256 of a file as lowercase hex text, with a limit on how many bytes it may hold.
 * The ownership check throws its own error; the failures after it all throw bootstrap-required.
 */
#include "updates/owned_file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <QCryptographicHash>
#include <QFile>

#include "updates/local_ownership.h"

namespace orv::updates {
namespace {

constexpr qsizetype kPiece = 65536;

[[noreturn]] void prerequisiteFailed() {
    throwError("bootstrap-required", "One-time updater bootstrap prerequisite failed");
}

}  // namespace

QString hashOwnedFile(const QString& path, qint64 limit) {
    requireLocalOwnership(path, false, false);
    // One descriptor, opened without following a link, is what gets hashed: a file swapped after
    // the ownership check is not read in its place.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) prerequisiteFailed();
    struct stat status {};
    // The size is held against the limit before a byte is read. An empty file passes, skips the
    // loop and gives the hash of no bytes.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > limit) {
        ::close(fd);
        prerequisiteFailed();
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray piece(kPiece, Qt::Uninitialized);
    qint64 total = 0;
    while (total < status.st_size) {
        const ssize_t got = ::read(fd, piece.data(), static_cast<size_t>(kPiece));
        if (got < 0 && errno == EINTR) continue;
        // Zero here means the file became shorter than fstat reported, so no hash of a part is
        // returned.
        if (got <= 0) {
            ::close(fd);
            prerequisiteFailed();
        }
        total += got;
        // A read may also return bytes appended since fstat, so the limit is tested on what
        // arrived.
        if (total > limit) {
            ::close(fd);
            prerequisiteFailed();
        }
        hash.addData(QByteArrayView(piece.constData(), got));
    }
    ::close(fd);
    return QString::fromLatin1(hash.result().toHex());
}

}  // namespace orv::updates
