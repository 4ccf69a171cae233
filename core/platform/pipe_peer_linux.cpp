/*
 * Accepts the process at the other end of a local socket only when the kernel reports this
 * process's own effective user for it and both sides read the same login session, then returns its
 * pid and that session. Each check that fails ends in the same ownership error, so a session that
 * cannot be read counts as a mismatch.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <QFile>

#include "core/platform/ownership.h"

namespace orv {
namespace {

// The audit login session of a process; unset sessions read as 4294967295 on both sides alike.
std::optional<qint64> loginSession(const QString& process) {
    QFile file(QStringLiteral("/proc/%1/sessionid").arg(process));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    bool ok = false;
    const qint64 session = file.read(32).trimmed().toLongLong(&ok);
    if (!ok || session < 0) return std::nullopt;
    return session;
}

}  // namespace

Result<QJsonObject> verifyPipePeer(qintptr descriptor, bool serverSide) {
    Q_UNUSED(serverSide);
    if (descriptor < 0) return localOwnershipError();
    struct ucred peer {};
    socklen_t size = sizeof peer;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        size != sizeof peer) {
        return localOwnershipError();
    }
    // The pid has to be positive before it can name a directory under /proc.
    if (peer.pid <= 0 || peer.uid != ::geteuid()) return localOwnershipError();
    const std::optional<qint64> theirs = loginSession(QString::number(peer.pid));
    const std::optional<qint64> ours = loginSession(QStringLiteral("self"));
    if (!theirs || !ours || *theirs != *ours) return localOwnershipError();
    return QJsonObject{{"pid", static_cast<qint64>(peer.pid)}, {"session", *theirs}};
}

}  // namespace orv
