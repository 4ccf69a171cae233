#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <QElapsedTimer>

#include "core/headers/platform/unique_fd.h"
#include "update-helper/platform/process_wait.h"

namespace orv::updates {

namespace {

Error notThatProcess() { return {"local-ownership", "Local installation ownership unavailable"}; }

// The libc header of this release declares pidfd_open without C linkage.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

// Whether the recorded process has ended: its pid is free, or names a process of another start,
// whichever user runs that one. false while the recorded process itself runs; "local-ownership"
// when it runs another program now, or when what holds the pid cannot be told apart from it.
Result<bool> hasEnded(const ProcessIdentity& identity) {
    const Result<ProcessIdentity> live = identifyProcess(identity.pid);
    if (live.ok()) {
        if (live.value().pid == 0 || live.value().creationId != identity.creationId) return true;
        // Letter case matters on this platform: another case names another file.
        if (live.value().executable != identity.executable) return notThatProcess();
        return false;
    }
    // Not ours, or not readable as a whole: its start alone tells whether it is the recorded one.
    const Result<QString> start = creationIdOf(identity.pid);
    if (!start.ok() || start.value() == identity.creationId) return live.error();
    return true;
}

}  // namespace

Result<QJsonObject> waitForProcessExit(const ProcessIdentity& identity, int timeoutMs) {
    Result<bool> ended = hasEnded(identity);
    if (!ended.ok()) return ended.error();
    if (ended.value()) return QJsonObject{};
    const UniqueFd pidfd(openPidfd(static_cast<pid_t>(identity.pid)));
    if (pidfd.get() < 0) {
        // No process holds the pid any more: the one we identified has ended.
        if (errno == ESRCH) return QJsonObject{};
        return notThatProcess();
    }
    // The descriptor names whatever held the pid when it was opened: the same start, or a
    // process that reused the pid.
    ended = hasEnded(identity);
    if (!ended.ok()) return ended.error();
    if (ended.value()) return QJsonObject{};
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const qint64 left = timeoutMs - timer.elapsed();
        pollfd entry{pidfd.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<qint64>(left, 0)));
        if (ready > 0) return QJsonObject{};
        if (ready < 0 && errno == EINTR && left > 0) continue;
        return Error{"update-busy", "Collector process has not exited"};
    }
}

}  // namespace orv::updates
