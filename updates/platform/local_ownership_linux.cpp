/*
 * Checks that a path belongs to the effective user and that group and others cannot write to it,
 * by walking from the target up to the root with lstat. verifyLocalOwnership returns the outcome
 * and requireLocalOwnership throws it, both from the same walk. readCheckedFile tests an open
 * descriptor instead and does not look at the parent directories or at ACLs.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <QFile>

#include "core/headers/platform/unique_fd.h"
#include "core/platform/posix_acl.h"
#include "updates/installation/local_ownership.h"

namespace orv::updates {
namespace {

// 022 holds the write bits of group and others: 0664 & 022 is 020, so such a file counts as
// writable. The ACL is consulted only when the mode bits grant nothing.
bool writableByOthers(const QByteArray& native, const struct stat& status) {
    return (status.st_mode & 022) != 0 ||
           aclGrantsOthersAt(native.constData(), "system.posix_acl_access", kAclWritePermission);
}

bool safeTarget(const QByteArray& native, const struct stat& status, bool expectDirectory) {
    if (S_ISDIR(status.st_mode) != expectDirectory) return false;
    // A second hard link would give the file another name, in a directory this walk does not
    // visit.
    if (!expectDirectory && (!S_ISREG(status.st_mode) || status.st_nlink != 1)) return false;
    return status.st_uid == ::geteuid() && !writableByOthers(native, status);
}

// Others may add entries to a sticky directory but not remove or rename ours.
bool safeAncestor(const QByteArray& native, const struct stat& status) {
    if (!S_ISDIR(status.st_mode)) return false;
    if (status.st_uid != ::geteuid() && status.st_uid != 0) return false;
    return (status.st_mode & S_ISVTX) != 0 || !writableByOthers(native, status);
}

QString parentOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    // "/opt/app" gives "/opt"; "/opt" has its only slash at index 0 and gives "/", where the walk
    // ends.
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

bool isLocallyOwned(const QString& path, bool expectDirectory, bool allowMissing) {
    // Paths such as "/a/../b", "/a//b" or "/a/" differ from their clean form and are refused, so
    // that parentOf can simply cut at the last slash.
    if (path.isEmpty() || !QDir::isAbsolutePath(path) || QDir::cleanPath(path) != path) {
        return false;
    }
    QString current = path;
    // target is true in the first round only: the path itself gets the stricter test, and its
    // ancestors may also belong to root.
    for (bool target = true;; target = false) {
        const QByteArray native = QFile::encodeName(current);
        struct stat status {};
        if (::lstat(native.constData(), &status) != 0) {
            // Only the target itself may be missing, and only inside an existing directory.
            if (!target || !allowMissing || errno != ENOENT || current == "/") return false;
        } else if (S_ISLNK(status.st_mode)) {
            return false;
        } else if (target ? !safeTarget(native, status, expectDirectory)
                          : !safeAncestor(native, status)) {
            return false;
        }
        if (current == "/") return true;
        current = parentOf(current);
    }
}

}  // namespace

Error localOwnershipUnavailable() {
    return {"local-ownership", "Local installation ownership unavailable"};
}

Result<QJsonObject> verifyLocalOwnership(const QString& path, bool expectDirectory,
                                         bool allowMissing) {
    if (!isLocallyOwned(path, expectDirectory, allowMissing)) return localOwnershipUnavailable();
    return QJsonObject{};
}

void requireLocalOwnership(const QString& path, bool expectDirectory, bool allowMissing) {
    if (!isLocallyOwned(path, expectDirectory, allowMissing)) throw localOwnershipUnavailable();
}

std::optional<QByteArray> readCheckedFile(const QString& path, qint64 maxBytes) {
    const UniqueFd fd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_nlink != 1 || status.st_uid != ::geteuid() || (status.st_mode & 022) != 0 ||
        status.st_size > maxBytes) {
        return std::nullopt;
    }
    QByteArray content;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (count == 0) return content;
        content.append(buffer, count);
        // The file may have grown since fstat. An empty file gives an empty array, which is not
        // the same as nullopt.
        if (content.size() > maxBytes) return std::nullopt;
    }
}

}  // namespace orv::updates
