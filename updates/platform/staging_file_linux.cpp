/*
 * Opens staging files, claims their disk space and syncs them, using Linux calls on the descriptor
 * beneath QFile.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "updates/platform/staging_file.h"

namespace orv::updates {

std::unique_ptr<QFile> openStagingFile(const QString& path, bool truncate) {
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    const int fd = ::open(QFile::encodeName(path).constData(), flags, 0600);
    if (fd < 0) return nullptr;
    auto file = std::make_unique<QFile>(path);
    // The mode passed to open applies only to a file it creates, so fchmod also narrows one that
    // already existed.
    if (::fchmod(fd, 0600) != 0 ||
        !file->open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return nullptr;
    }
    return file;
}

bool reserveSpace(QFile& file, qint64 bytes) {
    if (bytes > 0) {
        const int fd = file.handle();
        if (::fallocate(fd, 0, 0, bytes) != 0) {
            // Some file systems allocate only through the portable call, which writes zeros.
            if ((errno != EOPNOTSUPP && errno != ENOSYS) || ::posix_fallocate(fd, 0, bytes) != 0)
                return false;
        }
    }
    // fallocate can extend a file but does not shorten it; resize sets the exact length.
    return file.resize(bytes);
}

// fsync does not see bytes still in QFile's own buffer, so flush comes first.
bool flushToDisk(QFile& file) { return file.flush() && ::fsync(file.handle()) == 0; }

}  // namespace orv::updates
