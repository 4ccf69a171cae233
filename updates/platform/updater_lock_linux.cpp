#include "updates/platform/updater_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <QByteArrayList>
#include <QDateTime>
#include <QFile>
#include <QLockFile>

#include "core/headers/platform/unique_fd.h"
#include "core/platform/ownership.h"
#include "updates/installation/process_identity.h"

namespace orv::updates {

namespace {

// The lock library writes pid, program, host, machine and boot, one a line; the start follows.
constexpr qsizetype kStartLine = 5;
constexpr qsizetype kMaxLockBytes = 4096;
// A maker writes its lines at once after making the file: one found empty for this long, or
// dated this far ahead, was left by a maker that will never write it.
constexpr qint64 kUnwrittenGraceMs = 2000;
// Each file taken over is looked at afresh once; a contender that makes the next one wins.
constexpr int kAttempts = 3;
// Checks of a file that other updaters keep removing and making before it is refused.
constexpr int kCheckAttempts = 8;

enum class Found { Held, Gone, Unusable };

UniqueFd openLockFile(const QByteArray& path) {
    return UniqueFd(
        ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

bool isDecimal(const QByteArray& text) {
    if (text.isEmpty() || text.size() > 19) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<QByteArray> readAtMost(int fd, qsizetype limit) {
    QByteArray content;
    char buffer[1024];
    while (content.size() < limit) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (count == 0) break;
        content.append(buffer, count);
    }
    return content.left(limit);
}

qint64 ageMs(const struct stat& status) {
    const qint64 modified =
        qint64(status.st_mtim.tv_sec) * 1000 + qint64(status.st_mtim.tv_nsec) / 1000000;
    return QDateTime::currentMSecsSinceEpoch() - modified;
}

// Whether a live process may own the file with this content: its pid names the start the file
// records, or a live process when it records none. A maker still writing cannot be told from
// one killed at it until the file has stayed unwritten for a while.
bool ownerMayRun(const QByteArray& content, qint64 age) {
    QByteArrayList lines = content.split('\n');
    lines.removeLast();  // what follows the last newline is no whole line
    if (lines.isEmpty() || !isDecimal(lines[0]) || lines[0].toLongLong() <= 0) {
        return std::llabs(age) < kUnwrittenGraceMs;
    }
    const quint64 pid = lines[0].toULongLong();
    // This process holds no lock here yet: the file is of an earlier process with its pid.
    if (pid == static_cast<quint64>(::getpid())) return false;
    const Result<QString> start = creationIdOf(pid);
    if (!start.ok()) return true;
    if (start.value().isEmpty()) return false;
    const QByteArray recorded = lines.size() > kStartLine ? lines[kStartLine] : QByteArray();
    return recorded.isEmpty() || recorded == start.value().toLatin1();
}

// Removes the file at path when no live process holds it. Held while one may; Gone when it is
// gone (removed here or by another); Unusable when it cannot be read or removed.
Found takeOver(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    {
        // A live owner keeps its flock: the usual answer needs no write.
        const UniqueFd look = openLockFile(native);
        if (look.get() < 0) return errno == ENOENT ? Found::Gone : Found::Unusable;
        if (::flock(look.get(), LOCK_EX | LOCK_NB) != 0) {
            return errno == EWOULDBLOCK ? Found::Held : Found::Unusable;
        }
    }
    // One remover at a time, as the lock library's own removal of a stale file keeps it.
    QLockFile remover(path + ".rmlock");
    if (!remover.tryLock(0)) {
        return remover.error() == QLockFile::LockFailedError ? Found::Held : Found::Unusable;
    }
    const UniqueFd file = openLockFile(native);
    if (file.get() < 0) return errno == ENOENT ? Found::Gone : Found::Unusable;
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return Found::Unusable;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? Found::Held : Found::Unusable;
    }
    const std::optional<QByteArray> content = readAtMost(file.get(), kMaxLockBytes);
    if (!content) return Found::Unusable;
    if (ownerMayRun(*content, ageMs(opened))) return Found::Held;
    struct stat named {};
    if (::lstat(native.constData(), &named) != 0) {
        return errno == ENOENT ? Found::Gone : Found::Unusable;
    }
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return Found::Gone;
    // Its flock is ours: no other remover acts on this file meanwhile.
    if (::unlink(native.constData()) != 0) return Found::Unusable;
    return Found::Gone;
}

// The lock library reads only its own lines; the start after them tells this process from a
// later one with its pid. Without it (or with a torn line) the file counts as held while the pid
// runs, as the library itself counts it.
void recordStart(const QString& path) {
    const Result<QString> start = creationIdOf(static_cast<quint64>(::getpid()));
    if (!start.ok() || start.value().isEmpty()) return;
    const UniqueFd file(
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return;
    const QByteArray line = start.value().toLatin1() + '\n';
    [[maybe_unused]] const ssize_t written =
        ::write(file.get(), line.constData(), static_cast<size_t>(line.size()));
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

bool lockFileIsPrivate(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    for (int attempt = 0; attempt < kCheckAttempts; ++attempt) {
        struct stat before {};
        const bool existed = ::lstat(native.constData(), &before) == 0;
        if (verifyPrivateFile(path).ok()) return true;
        struct stat after {};
        if (existed && ::lstat(native.constData(), &after) == 0 && sameFile(before, after)) {
            return false;
        }
    }
    return false;
}

struct UpdaterLock::Impl {
    QString path;
    std::unique_ptr<QLockFile> lock;
};

UpdaterLock::UpdaterLock(const QString& path) : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
}

UpdaterLock::~UpdaterLock() = default;

UpdaterLock::Outcome UpdaterLock::acquire() {
    if (impl_->lock) return Outcome::Locked;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto lock = std::make_unique<QLockFile>(impl_->path);
        // Age never makes a written file stale: a collector holds it for as long as it runs.
        lock->setStaleLockTime(0);
        if (lock->tryLock(0)) {
            recordStart(impl_->path);
            impl_->lock = std::move(lock);
            return Outcome::Locked;
        }
        if (lock->error() != QLockFile::LockFailedError) return Outcome::Unavailable;
        switch (takeOver(impl_->path)) {
            case Found::Held:
                return Outcome::Busy;
            case Found::Unusable:
                return Outcome::Unavailable;
            case Found::Gone:
                break;
        }
    }
    return Outcome::Busy;
}

}  // namespace orv::updates
