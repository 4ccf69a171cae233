#include "reports/report_workspace.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>

#include <QDir>
#include <QRegularExpression>

#include "core/platform/ownership.h"

namespace orv {
namespace {

// QTemporaryDir fills the six places with letters and digits.
const QRegularExpression& workspaceName() {
    static const QRegularExpression pattern(
        QStringLiteral("^orv-(?:report|usage)-([1-9][0-9]{0,9})-[A-Za-z0-9]{6}$"));
    return pattern;
}

// A process that may still use it, as far as we can tell: only "no such process" says it is gone.
bool ownerMayLive(qint64 pid) {
    if (pid == qint64(::getpid())) return true;
    if (pid > qint64(std::numeric_limits<pid_t>::max())) return false;
    return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace

QString reportWorkspaceTemplate(const char* kind) {
    return QDir::tempPath() + QStringLiteral("/orv-") + QLatin1String(kind) + u'-' +
           QString::number(qint64(::getpid())) + QStringLiteral("-XXXXXX");
}

int removeLeftoverReportWorkspaces() {
    const QDir temporary(QDir::tempPath());
    int removed = 0;
    const QStringList names = temporary.entryList(
        {QStringLiteral("orv-*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QRegularExpressionMatch match = workspaceName().match(name);
        if (!match.hasMatch()) continue;
        const QString path = temporary.filePath(name);
        // Never followed: a link of that name, or a directory another user could reach, is not
        // ours to remove.
        if (isReparsePointOrMissing(path) || !ensureOwnerOnlyAccess(path, false)) continue;
        if (ownerMayLive(match.captured(1).toLongLong())) continue;
        if (QDir(path).removeRecursively()) ++removed;
    }
    return removed;
}

}  // namespace orv
