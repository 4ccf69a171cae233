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

}  // namespace

Result<QJsonObject> waitForProcessExit(const ProcessIdentity& identity, int timeoutMs) {
    Result<ProcessIdentity> live = identifyProcess(identity.pid);
    if (!live.ok()) return live.error();
    if (live.value().pid == 0) return QJsonObject{};
    // Letter case matters on this platform: another case names another file.
    if (live.value().executable != identity.executable ||
        live.value().creationId != identity.creationId) {
        return notThatProcess();
    }
    const UniqueFd pidfd(openPidfd(static_cast<pid_t>(identity.pid)));
    if (pidfd.get() < 0) {
        // No process holds the pid any more: the one we identified has ended.
        if (errno == ESRCH) return QJsonObject{};
        return notThatProcess();
    }
    // The descriptor names whatever held the pid when it was opened: the same start, or a
    // process that reused the pid.
    Result<ProcessIdentity> opened = identifyProcess(identity.pid);
    if (!opened.ok()) return notThatProcess();
    if (opened.value().pid != 0 && opened.value().creationId != identity.creationId) {
        return notThatProcess();
    }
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
