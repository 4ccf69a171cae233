/*
 * File helpers that decide on an opened descriptor rather than on a path, so the object checked is
 * the one then read or changed. The two readers open without blocking and accept regular files
 * only; the directory helpers open with O_DIRECTORY.
 */
#include "core/platform/private_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <QDir>
#include <QFile>

#include "core/platform/atomic_file.h"

namespace orv {

// A path that does not exist, or cannot be examined, gives false.
bool isSymbolicLink(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool savePrivateFile(const QString& path, const QByteArray& bytes) {
    return writeFileAtomically(path, bytes, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

std::optional<QByteArray> readRegularFile(const QString& path, qint64 maxSize) {
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<QByteArray> content;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= maxSize) {
        // Sized by the file, one byte over so that the end is seen; grown only when the file
        // grows while it is read, never past one byte over the limit.
        const qsizetype limit = static_cast<qsizetype>(maxSize) + 1;
        // With maxSize 100 and a 10-byte file the buffer starts at 11: one read brings 10 bytes,
        // the next returns 0 and the content is cut to 10. A growing file takes it to 22, 44, 88
        // and at last 101.
        QByteArray buffer(std::min<qsizetype>(static_cast<qsizetype>(status.st_size) + 1, limit),
                          Qt::Uninitialized);
        qsizetype used = 0;
        for (;;) {
            if (used == buffer.size()) buffer.resize(std::min(limit, buffer.size() * 2));
            const ssize_t got = ::read(fd, buffer.data() + used, buffer.size() - used);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                if (got == 0 && used <= maxSize) {
                    buffer.truncate(used);
                    content = std::move(buffer);
                }
                break;
            }
            used += got;
            // Leaving here keeps content empty. It also means a full buffer can still grow at the
            // top of the loop, so read is not asked for zero bytes, which would look like the end
            // of the file.
            if (used > maxSize) break;
        }
    }
    ::close(fd);
    return content;
}

bool openRegularFile(QFile& file, const QString& path) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    // O_NONBLOCK is only wanted for the open itself, where a FIFO would wait for a writer; it is
    // cleared before the QFile takes over the descriptor and the duty to close it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

bool makeOwnerOnlyDirectory(const QString& path) {
    if (path.isEmpty() || isSymbolicLink(path) || !QDir().mkpath(path)) return false;
    // Opened again without following links, so a link put in place after the check above makes
    // this fail instead of redirecting the fchmod.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool restricted = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return restricted;
}

void syncDirectory(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace orv
