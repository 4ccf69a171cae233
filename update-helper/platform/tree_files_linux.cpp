/*
 * Wraps the Linux file calls behind plain return values: a failure comes back as false, -1, an
 * empty value or an enum, and nothing is thrown. No state is kept between calls, so the functions
 * can be used in any order. Descriptors from openForReading and createNewFile belong to the
 * caller, who has to close them.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <QFile>

#include "core/headers/platform/unique_fd.h"
#include "update-helper/platform/tree_files.h"

namespace orv::updates {
namespace {

QByteArray native(const QString& path) { return QFile::encodeName(path); }

int ownerBitsOf(mode_t mode) {
    return ((mode & S_IRUSR) ? 16384 : 0) + ((mode & S_IWUSR) ? 8192 : 0) +
           ((mode & S_IXUSR) ? 4096 : 0);
}

NodeStatus statusOf(const struct stat& status) {
    NodeStatus node;
    if (S_ISLNK(status.st_mode)) {
        node.kind = NodeKind::Link;
    } else if (S_ISDIR(status.st_mode)) {
        node.kind = NodeKind::Directory;
    } else if (S_ISREG(status.st_mode)) {
        node.kind = NodeKind::File;
    } else {
        node.kind = NodeKind::Other;
    }
    node.ownerBits = ownerBitsOf(status.st_mode);
    node.size = status.st_size;
    return node;
}

}  // namespace

NodeStatus examineNode(const QString& path) {
    struct stat status {};
    if (::lstat(native(path).constData(), &status) != 0) {
        NodeStatus node;
        // ENOTDIR also means absent: a parent in the path is a plain file, so nothing can exist
        // below it. Other errors, such as a refused search permission, become Other.
        if (errno != ENOENT && errno != ENOTDIR) node.kind = NodeKind::Other;
        return node;
    }
    return statusOf(status);
}

std::optional<QStringList> directoryNames(const QString& path) {
    const int fd =
        ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // closedir closes the descriptor as well.
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(::fdopendir(fd), ::closedir);
    // fdopendir takes over the descriptor only when it succeeds, so after a failure it still has
    // to be closed here.
    if (!directory) {
        ::close(fd);
        return std::nullopt;
    }
    QStringList names;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Clearing it before each call tells the two apart; on an error the names gathered so far
        // are dropped, so a partial list is not taken for a full one.
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0) return std::nullopt;
            return names;
        }
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.append(QFile::decodeName(name));
    }
}

QString resolvedPath(const QString& path) {
    const std::unique_ptr<char, void (*)(void*)> resolved(
        ::realpath(native(path).constData(), nullptr), ::free);
    return resolved ? QFile::decodeName(resolved.get()) : QString();
}

// Drops the leading parts both paths share, climbs once for each part left in `from`, then
// descends into `to`. From /srv/app/bin to /srv/lib/x one part is shared, giving ../../lib/x;
// equal paths give ".". Whole parts are compared, so /srv/app and /srv/apple share only srv.
QString relativeLinkText(const QString& from, const QString& to) {
    const QStringList fromParts = from.split(u'/', Qt::SkipEmptyParts);
    const QStringList toParts = to.split(u'/', Qt::SkipEmptyParts);
    qsizetype common = 0;
    while (common < fromParts.size() && common < toParts.size() &&
           fromParts[common] == toParts[common]) {
        ++common;
    }
    QStringList parts;
    for (qsizetype i = common; i < fromParts.size(); ++i) parts.append(QStringLiteral(".."));
    for (qsizetype i = common; i < toParts.size(); ++i) parts.append(toParts[i]);
    return parts.isEmpty() ? QStringLiteral(".") : parts.join(u'/');
}

bool syncNode(const QString& path, bool isDirectory) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (isDirectory ? O_DIRECTORY : 0);
    const int fd = ::open(native(path).constData(), flags);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    // On Linux the descriptor is already released when close reports EINTR; a retry could close a
    // number that was reused since.
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    return synced && closed;
}

// Never a check-then-rename fallback: a file system without RENAME_NOREPLACE (EINVAL) fails.
RenameOutcome renameWithoutReplacing(const QString& from, const QString& to) {
    if (::renameat2(AT_FDCWD, native(from).constData(), AT_FDCWD, native(to).constData(),
                    RENAME_NOREPLACE) == 0) {
        return RenameOutcome::Moved;
    }
    return errno == EEXIST ? RenameOutcome::TargetExists : RenameOutcome::Failed;
}

bool createLink(const QString& text, const QString& at) {
    return ::symlink(native(text).constData(), native(at).constData()) == 0;
}

bool removeNode(const QString& path, bool isDirectory) {
    const QByteArray name = native(path);
    return (isDirectory ? ::rmdir(name.constData()) : ::unlink(name.constData())) == 0;
}

int openForReading(const QString& path) {
    return ::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

bool isOwnedRegularFile(int fd, NodeStatus& node) {
    struct stat status {};
    // Checks the open descriptor, not a path, so the answer holds for the very file that will be
    // read. Mode 0644 passes; 0664 fails, since 0664 & 022 leaves 020. On false, node is left
    // unchanged.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
        status.st_uid != ::geteuid() || (status.st_mode & 022) != 0) {
        return false;
    }
    node = statusOf(status);
    return true;
}

int createNewFile(const QString& path) {
    return ::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
}

bool setOwnerBits(int fd, int ownerBits) {
    // Group and other permissions are always cleared: a file of mode 0755 reads as 28672 in
    // ownerBitsOf and is written back as 0700.
    const mode_t mode = ((ownerBits & 16384) ? S_IRUSR : 0) | ((ownerBits & 8192) ? S_IWUSR : 0) |
                        ((ownerBits & 4096) ? S_IXUSR : 0);
    return ::fchmod(fd, mode) == 0;
}

qint64 readSome(int fd, char* buffer, qint64 capacity) {
    for (;;) {
        const ssize_t count = ::read(fd, buffer, static_cast<size_t>(capacity));
        if (count >= 0) return count;
        if (errno != EINTR) return -1;
    }
}

bool writeAll(int fd, const char* bytes, qint64 size) {
    while (size > 0) {
        const ssize_t count = ::write(fd, bytes, static_cast<size_t>(size));
        if (count < 0 && errno == EINTR) continue;
        // A short write just moves the pointer on for the next round. A count of 0 is a failure,
        // as retrying it could loop forever.
        if (count <= 0) return false;
        bytes += count;
        size -= count;
    }
    return true;
}

bool seekTo(int fd, qint64 offset) { return ::lseek(fd, offset, SEEK_SET) == offset; }

bool syncDescriptor(int fd) { return ::fsync(fd) == 0; }

}  // namespace orv::updates
