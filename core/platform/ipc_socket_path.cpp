#include "core/platform/ipc_socket_path.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <QFile>

#include "core/ipc_protocol.h"
#include "core/platform/ownership.h"

namespace orv {

Result<QString> privateRuntimeDirectory() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) {
        const auto checked = ensurePrivateDirectory(runtime, false);
        if (checked.ok()) return checked.value().value("directory").toString();
    }
    const QString fallback =
        QDir::tempPath() + QStringLiteral("/orv-harborlamp-") + QString::number(::geteuid());
    const auto made = ensurePrivateDirectory(fallback, true);
    if (!made.ok()) return made.error();
    return made.value().value("directory").toString();
}

Result<QString> ipcSocketPath(const QString& directory) {
    const auto runtime = privateRuntimeDirectory();
    if (!runtime.ok()) return runtime.error();
    const QString path = runtime.value() + u'/' + ipcEndpointName(directory);
    // sun_path needs room for the terminating zero.
    if (QFile::encodeName(path).size() >= qsizetype(sizeof(sockaddr_un::sun_path))) {
        return Error{"endpoint", "Cannot open local collector endpoint"};
    }
    return path;
}

bool removeStaleIpcSocket(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat status {};
    if (::lstat(native.constData(), &status) != 0) return errno == ENOENT;
    if (!S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid()) return false;
    return ::unlink(native.constData()) == 0 || errno == ENOENT;
}

}  // namespace orv
