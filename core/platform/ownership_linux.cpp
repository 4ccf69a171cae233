/*
 * Decides whether directories and files belong to the effective user alone. Path checks go through
 * openExamined, which ties a descriptor to the object lstat saw, and then ownerOnly, which judges
 * owner, mode and access lists on that descriptor and not on the name. ensurePrivateDirectory also
 * checks each ancestor up to the root, because whoever can rename a parent can replace what lies
 * below it. Its refusals and those of verifyPrivateFile share one error, which does not tell which
 * check failed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/headers/platform/unique_fd.h"
#include "core/platform/ownership.h"
#include "core/platform/posix_acl.h"

namespace orv {
namespace {

QByteArray nativePath(const QString& path) { return QFile::encodeName(path); }

// A list that was never set (ENODATA) or that the file system does not support (ENOTSUP) counts as
// dropped.
bool dropAcl(int fd, const char* attribute) {
    return ::fremovexattr(fd, attribute) == 0 || errno == ENODATA || errno == ENOTSUP;
}

bool sameObject(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens a directory or regular file without following a link at the last component, and only when
// it is the object lstat saw, so nothing can be swapped in between.
int openExamined(const QByteArray& path, struct stat& seen) {
    if (::lstat(path.constData(), &seen) != 0) return -1;
    if (!S_ISDIR(seen.st_mode) && !S_ISREG(seen.st_mode)) return -1;
    // O_NONBLOCK keeps the open from hanging should a FIFO take the name after lstat; the
    // comparison below then turns it away.
    const int fd =
        ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !sameObject(opened, seen) ||
        (opened.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
        ::close(fd);
        return -1;
    }
    seen = opened;
    return fd;
}

// On entry status must already describe fd; with apply it is read again after the changes, so the
// tests judge the result. A mode of 0750 fails because 0750 & 077 leaves 050.
bool ownerOnly(int fd, struct stat& status, bool apply) {
    const bool directory = S_ISDIR(status.st_mode);
    if (apply) {
        if (!dropAcl(fd, "system.posix_acl_access")) return false;
        if (directory && !dropAcl(fd, "system.posix_acl_default")) return false;
        if (::fchmod(fd, directory ? 0700 : 0600) != 0) return false;
        if (::fstat(fd, &status) != 0) return false;
    }
    if (status.st_uid != ::geteuid()) return false;
    if ((status.st_mode & 077) != 0) return false;
    if (aclGrantsOthers(fd, "system.posix_acl_access")) return false;
    // A directory's default list is handed on to entries made inside it, so it must not name
    // others either.
    if (directory && aclGrantsOthers(fd, "system.posix_acl_default")) return false;
    return true;
}

// An ancestor nobody else could use to move our directory away: a real directory owned by us or
// root, writable by others only when sticky.
bool trustworthyAncestor(const QString& path) {
    struct stat status {};
    if (::lstat(nativePath(path).constData(), &status) != 0) return false;
    if (!S_ISDIR(status.st_mode)) return false;
    if (status.st_uid != ::geteuid() && status.st_uid != 0) return false;
    // 0755 passes because 0755 & 022 is 0, and 0775 is refused. 01777, usual for /tmp, passes
    // through its sticky bit, which stops other users from renaming entries they do not own.
    if ((status.st_mode & 022) != 0 && (status.st_mode & S_ISVTX) == 0) return false;
    return true;
}

}  // namespace

const Error& localOwnershipError() {
    static const Error error{"local-ownership",
                             "Private collector data or peer ownership could not be verified"};
    return error;
}

bool isReparsePointOrMissing(const QString& path) {
    struct stat status {};
    if (path.isEmpty() || ::lstat(nativePath(path).constData(), &status) != 0) return true;
    return S_ISLNK(status.st_mode);
}

bool useUserAsDefaultOwner() { return true; }

std::optional<uid_t> currentUserSid(pid_t process) {
    if (process == 0 || process == ::getpid()) return ::geteuid();
    if (process < 0) return std::nullopt;
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly)) return std::nullopt;
    while (!status.atEnd()) {
        const QByteArray line = status.readLine(256);
        if (!line.startsWith("Uid:")) continue;
        // Uid: real effective saved filesystem
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        if (fields.size() < 2) return std::nullopt;
        bool ok = false;
        const uint uid = fields.at(1).toUInt(&ok);
        if (!ok) return std::nullopt;
        return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

bool ensureOwnerOnlyAccess(const QString& path, bool apply) {
    if (path.isEmpty()) return false;
    struct stat status {};
    const UniqueFd fd(openExamined(nativePath(path), status));
    if (fd.get() < 0) return false;
    return ownerOnly(fd.get(), status, apply);
}

Result<QJsonObject> ensurePrivateDirectory(const QString& path, bool create) {
    if (path.isEmpty() || QDir::isRelativePath(path)) return localOwnershipError();
    if (QFileInfo(path).isSymLink()) return localOwnershipError();

    const QString cleaned = QDir::cleanPath(QDir::fromNativeSeparators(path));
    const QFileInfo cleanedInfo(cleaned);
    const QString name = cleanedInfo.fileName();
    // Links in the parent are resolved here, and a missing parent gives an empty string, so create
    // makes one level at most. The last name stays unresolved, which lets the later lstat see a
    // link there.
    const QString parent = QDir(cleanedInfo.path()).canonicalPath();
    if (name.isEmpty() || parent.isEmpty()) return localOwnershipError();
    const QString target = parent.endsWith('/') ? parent + name : parent + '/' + name;

    for (QString current = parent;;) {
        if (isReparsePointOrMissing(current) || !trustworthyAncestor(current)) {
            return localOwnershipError();
        }
        // The parent of "/" is "/" again, which ends the walk after the root itself has been
        // checked.
        const QString up = QFileInfo(current).absolutePath();
        if (up.isEmpty() || up == current) break;
        current = up;
    }

    const QByteArray native = nativePath(target);
    struct stat status {};
    const bool exists = ::lstat(native.constData(), &status) == 0;
    if (!exists && errno != ENOENT) return localOwnershipError();
    if (create && !useUserAsDefaultOwner()) return localOwnershipError();
    bool created = false;
    if (!exists) {
        // When another process makes the directory first, mkdir fails with EEXIST and so does this
        // call; the caller can ask again without create.
        if (!create || ::mkdir(native.constData(), 0700) != 0) return localOwnershipError();
        created = true;
    }

    const UniqueFd fd(openExamined(native, status));
    if (fd.get() < 0 || !S_ISDIR(status.st_mode)) return localOwnershipError();
    // Changes are applied only to a directory made just now, which clears lists inherited from its
    // parent and sets 0700 whatever the umask was. An existing directory is judged as it stands.
    if (!ownerOnly(fd.get(), status, created)) return localOwnershipError();
    return QJsonObject{{"directory", target}};
}

Result<QJsonObject> verifyPrivateFile(const QString& path) {
    if (path.isEmpty()) return localOwnershipError();
    const QByteArray native = nativePath(path);
    struct stat status {};
    if (::lstat(native.constData(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return QJsonObject{};
        return localOwnershipError();
    }
    if (!S_ISREG(status.st_mode)) return localOwnershipError();
    const UniqueFd fd(openExamined(native, status));
    if (fd.get() < 0 || !S_ISREG(status.st_mode)) return localOwnershipError();
    // The link count comes from the opened file and must be 1: a second hard link would make the
    // contents reachable through a directory that was not checked.
    if (!ownerOnly(fd.get(), status, false) || status.st_nlink != 1) return localOwnershipError();
    return QJsonObject{};
}

}  // namespace orv
