#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include <QByteArrayList>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QtEndian>

#include "core/headers/platform/unique_fd.h"
#include "updates/installation/process_identity.h"

namespace orv::updates {
namespace {

Error ownershipError() { return {"local-ownership", "Local installation ownership unavailable"}; }

std::optional<QByteArray> readSmallFile(const QByteArray& path) {
    UniqueFd file(::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) return std::nullopt;
    QByteArray content;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (count == 0) return content;
        content.append(buffer, count);
        if (content.size() > 1 << 20) return std::nullopt;
    }
}

// A pidfd turns readable once its process has ended, zombies included.
bool hasEnded(int pidfd) {
    pollfd entry{pidfd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

// Waits up to the time for the pidfd to turn readable: whether the process ended.
bool endsWithin(int pidfd, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const qint64 left = timeoutMs - timer.elapsed();
        pollfd entry{pidfd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<qint64>(left, 0)));
        if (ready > 0) return true;
        if (ready < 0 && errno == EINTR && left > 0) continue;
        return false;
    }
}

// The libc header of this release declares pidfd_open without C linkage.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

bool isDecimal(const QByteArray& text) {
    if (text.isEmpty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

struct StatFields {
    char state = 0;
    qulonglong flags = 0;
    QByteArray startTime;
};

// PF_EXITING: the process has begun to exit. Its program is unmapped early in the exit, so for
// a while /proc no longer names it although the process has not ended.
constexpr qulonglong kExitingFlag = 0x4;
// An exit that has begun ends promptly; only a process stuck in it is waited for this long.
constexpr int kExitingWaitMs = 5000;

// The command name in parentheses may hold spaces and ')', so fields are counted after the last
// ')'.
std::optional<StatFields> parseStat(const QByteArray& stat) {
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    const QByteArrayList fields = stat.mid(close + 1).simplified().split(' ');
    // fields[0] is field 3 (state); flags is field 9, starttime field 22.
    if (fields.size() < 20 || fields[0].size() != 1 || !isDecimal(fields[6]) ||
        !isDecimal(fields[19])) {
        return std::nullopt;
    }
    return StatFields{fields[0][0], fields[6].toULongLong(), fields[19]};
}

enum class Owner { Ours, Other, Unknown };

Owner statusOwner(const QByteArray& status) {
    for (const QByteArray& line : status.split('\n')) {
        if (!line.startsWith("Uid:")) continue;
        const QByteArrayList ids = line.mid(4).simplified().split(' ');
        if (ids.size() < 2 || !isDecimal(ids[0]) || !isDecimal(ids[1])) return Owner::Unknown;
        bool realOk = false, effectiveOk = false;
        const qulonglong real = ids[0].toULongLong(&realOk);
        const qulonglong effective = ids[1].toULongLong(&effectiveOk);
        if (!realOk || !effectiveOk) return Owner::Unknown;
        const uid_t self = ::geteuid();
        return real == self && effective == self ? Owner::Ours : Owner::Other;
    }
    return Owner::Unknown;
}

std::optional<QString> executablePath(const QByteArray& link) {
    QByteArray buffer(32768, Qt::Uninitialized);
    const ssize_t length = ::readlink(link.constData(), buffer.data(), buffer.size());
    if (length <= 0 || length >= buffer.size()) return std::nullopt;
    buffer.truncate(length);
    // The file it ran from was replaced or removed: the path no longer names what runs.
    if (!buffer.startsWith('/') || buffer.endsWith(" (deleted)")) return std::nullopt;
    return QString::fromUtf8(buffer);
}

// The start time counts clock ticks since boot, so the boot id makes it unique across reboots.
std::optional<QString> creationId(const QByteArray& startTime) {
    const std::optional<QByteArray> bootId = readSmallFile("/proc/sys/kernel/random/boot_id");
    if (!bootId) return std::nullopt;
    const QByteArray trimmed = bootId->trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    const QByteArray digest =
        QCryptographicHash::hash(trimmed + '/' + startTime, QCryptographicHash::Sha256);
    return QString::number(qFromBigEndian<quint64>(digest.constData()));
}

}  // namespace

Result<QString> creationIdOf(quint64 pid) {
    if (pid == 0 || pid > 0xFFFFFFFFull) return ownershipError();
    if (pid > static_cast<quint64>(INT_MAX)) return QString();
    // Pinned as in identifyProcess, so the start read is that of the process the pid names.
    UniqueFd pidfd(openPidfd(static_cast<pid_t>(pid)));
    if (pidfd.get() < 0) {
        if (errno == ESRCH) return QString();
        return ownershipError();
    }
    const std::optional<QByteArray> statText =
        readSmallFile("/proc/" + QByteArray::number(pid) + "/stat");
    const std::optional<StatFields> stat = statText ? parseStat(*statText) : std::nullopt;
    const std::optional<QString> created = stat ? creationId(stat->startTime) : std::nullopt;
    // An ended process holds nothing any more, zombies included.
    if (hasEnded(pidfd.get())) return QString();
    if (!created) return ownershipError();
    return *created;
}

Result<ProcessIdentity> identifyProcess(quint64 pid) {
    if (pid == 0 || pid > 0xFFFFFFFFull) return ownershipError();
    if (pid > static_cast<quint64>(INT_MAX)) return ProcessIdentity{};

    // The pidfd pins the process: while it has not ended, the pid cannot name another one, so
    // the /proc reads below describe it.
    UniqueFd pidfd(openPidfd(static_cast<pid_t>(pid)));
    if (pidfd.get() < 0) {
        if (errno == ESRCH) return ProcessIdentity{};
        return ownershipError();
    }
    const QByteArray base = "/proc/" + QByteArray::number(pid);
    // What could not be read of a process that is exiting was lost to the exit: it counts as
    // gone once it has ended.
    const auto failure = [&]() -> Result<ProcessIdentity> {
        if (hasEnded(pidfd.get())) return ProcessIdentity{};
        const std::optional<QByteArray> now = readSmallFile(base + "/stat");
        const std::optional<StatFields> fields = now ? parseStat(*now) : std::nullopt;
        if (fields && (fields->flags & kExitingFlag) != 0 &&
            endsWithin(pidfd.get(), kExitingWaitMs)) {
            return ProcessIdentity{};
        }
        return ownershipError();
    };
    if (hasEnded(pidfd.get())) return ProcessIdentity{};

    const std::optional<QByteArray> status = readSmallFile(base + "/status");
    if (!status) return failure();
    const Owner owner = statusOwner(*status);
    if (owner != Owner::Ours) return owner == Owner::Other ? ownershipError() : failure();

    const std::optional<QByteArray> statText = readSmallFile(base + "/stat");
    if (!statText) return failure();
    const std::optional<StatFields> stat = parseStat(*statText);
    if (!stat) return failure();
    if (stat->state == 'Z' || stat->state == 'X') {
        // A main thread that has ended before the other threads of its process: what the
        // process holds is let go only when they have ended too.
        endsWithin(pidfd.get(), kExitingWaitMs);
        return ProcessIdentity{};
    }

    const std::optional<QString> executable = executablePath(base + "/exe");
    if (!executable) return failure();
    const std::optional<QString> created = creationId(stat->startTime);
    if (!created) return ownershipError();

    if (hasEnded(pidfd.get())) return ProcessIdentity{};
    return ProcessIdentity{pid, *executable, *created};
}

}  // namespace orv::updates
