#include "core/platform/ipc_socket_path.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>

#include "core/ipc_protocol.h"
#include "core/platform/home_directories.h"
#include "core/platform/ownership.h"

namespace orv {
namespace {

QString checkedDirectory(const QString& path, bool create) {
    const auto checked = ensurePrivateDirectory(path, create);
    return checked.ok() ? checked.value().value("directory").toString() : QString();
}

bool fitsSocketAddress(const QString& path) {
    // sun_path needs room for the terminating zero.
    return QFile::encodeName(path).size() < qsizetype(sizeof(sockaddr_un::sun_path));
}

QString temporaryRuntimeDirectory() {
    return QDir::tempPath() + QStringLiteral("/orv-harborlamp-") + QString::number(::geteuid());
}

Error endpointError() { return Error{"endpoint", "Cannot open local collector endpoint"}; }

// The private directories an endpoint may live in, in the order the server and every client try
// them: $XDG_RUNTIME_DIR when it is absolute and private; "orv-harborlamp-<uid>" in the temporary
// directory when it is ours (another user may have made that name first); a private
// "orv-harborlamp-runtime" in the user's own cache location. With create, missing ones are made
// (the server); firstOnly stops at the first usable one.
QStringList privateRuntimeDirectories(bool create, bool firstOnly) {
    QStringList found;
    const auto take = [&](const QString& directory) {
        if (!directory.isEmpty()) found.append(directory);
        return firstOnly && !found.isEmpty();
    };
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) &&
        take(checkedDirectory(runtime, false))) {
        return found;
    }
    if (take(checkedDirectory(temporaryRuntimeDirectory(), create))) return found;
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty()) return found;
    // A fresh account has no cache location yet; one outside the home is used, never made.
    if (create) (void)makeHomeLevels(cache);
    take(checkedDirectory(cache + QStringLiteral("/orv-harborlamp-runtime"), create));
    return found;
}

}  // namespace

Result<QString> ipcSocketPath(const QString& directory) {
    const QStringList runtime = privateRuntimeDirectories(true, true);
    if (runtime.isEmpty()) return localOwnershipError();
    const QString path = runtime.first() + u'/' + ipcEndpointName(directory);
    if (!fitsSocketAddress(path)) return endpointError();
    return path;
}

Result<QString> ipcClientSocketPath(const QString& directory) {
    const QStringList runtime = privateRuntimeDirectories(false, false);
    const QString name = ipcEndpointName(directory);
    // With no directory yet there is no server either: connecting where the first would be fails
    // as for any absent server, and the server's identity is checked before anything is sent.
    QString chosen =
        (runtime.isEmpty() ? temporaryRuntimeDirectory() : runtime.first()) + u'/' + name;
    for (const QString& candidate : runtime) {
        struct stat status {};
        const QString path = candidate + u'/' + name;
        if (::lstat(QFile::encodeName(path).constData(), &status) == 0 &&
            S_ISSOCK(status.st_mode)) {
            chosen = path;
            break;
        }
    }
    if (!fitsSocketAddress(chosen)) return endpointError();
    return chosen;
}

bool removeStaleIpcSocket(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat status {};
    if (::lstat(native.constData(), &status) != 0) return errno == ENOENT;
    if (!S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid()) return false;
    return ::unlink(native.constData()) == 0 || errno == ENOENT;
}

}  // namespace orv
