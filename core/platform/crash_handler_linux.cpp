/*
 * Writes one line of JSON about a fatal signal to a descriptor opened beforehand, then lets the
 * signal end the process. Installation prepares whatever the handler cannot safely obtain during a
 * crash: the tail text, an alternate stack and the descriptor. The handler formats on its stack
 * and takes no lock, while install, tail changes and uninstall exclude each other through a mutex.
 * The two sides meet only in the tail buffers and two atomics, and whoever exchanges the
 * descriptor for -1 owns it.
 */
#include "core/platform/crash_handler.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace orv {
namespace {

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Two tails, so a crash during setFatalSignalRecordTail still reads a whole one.
struct RecordTail {
    // Not null-terminated; size alone says where the text ends.
    char text[kCrashRecordTailLimit];
    std::size_t size;
};
RecordTail tails[2];
std::atomic<int> activeTail{0};
// Taken by exactly one crashing thread, or by uninstall, whichever comes first.
std::atomic<int> recordDescriptor{-1};

// Below: state of install and uninstall, never touched by the signal handler.
std::mutex installMutex;
bool installed = false;
struct sigaction previousActions[kFatalSignals.size()];
// Null when the installing thread already had an alternate stack, which is then used and never
// freed here.
void* ownAltStack = nullptr;
std::size_t ownAltStackSize = 0;

// Formats into a fixed buffer with nothing but async-signal-safe operations.
class RecordWriter {
public:
    // Text beyond the end of the buffer is dropped silently.
    void text(const char* data, std::size_t size) {
        const std::size_t room = sizeof(buffer_) - used_;
        const std::size_t n = std::min(size, room);
        for (std::size_t i = 0; i < n; ++i) buffer_[used_ + i] = data[i];
        used_ += n;
    }
    void literal(const char* data) {
        std::size_t size = 0;
        while (data[size] != '\0') ++size;
        text(data, size);
    }
    // Digits are collected from the last to the first and written backwards: 7 with minDigits 3 is
    // stored as 7, 0, 0 and comes out as 007. The largest 64-bit value has 20 digits, so 24 places
    // are enough.
    void number(std::uint64_t value, int minDigits = 1) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 || count < minDigits);
        while (count > 0) text(&digits[--count], 1);
    }
    // UTC as yyyy-MM-ddTHH:mm:ss.zzzZ, without gmtime (not async-signal-safe).
    void isoTime(const timespec& now) {
        const std::int64_t seconds = now.tv_sec < 0 ? 0 : now.tv_sec;
        const std::int64_t days = seconds / 86400;
        const std::int64_t ofDay = seconds % 86400;
        // Civil date from days since 1970-01-01 (proleptic Gregorian).
        const std::int64_t z = days + 719468;
        // Years are counted from 1 March, which puts the leap day at the end. For 29 February
        // 2024, days is 19782 and z 739250, giving era 5, dayOfEra 8765, yearOfEra 23, dayOfYear
        // 365 and mp 11, hence day 29, month 2 and year 23 + 2000 + 1 = 2024.
        const std::int64_t era = z / 146097;
        const std::int64_t dayOfEra = z - era * 146097;
        const std::int64_t yearOfEra =
            (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        const std::int64_t dayOfYear =
            dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        const std::int64_t mp = (5 * dayOfYear + 2) / 153;
        const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
        const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
        const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
        number(static_cast<std::uint64_t>(year), 4);
        literal("-");
        number(static_cast<std::uint64_t>(month), 2);
        literal("-");
        number(static_cast<std::uint64_t>(day), 2);
        literal("T");
        number(static_cast<std::uint64_t>(ofDay / 3600), 2);
        literal(":");
        number(static_cast<std::uint64_t>(ofDay / 60 % 60), 2);
        literal(":");
        number(static_cast<std::uint64_t>(ofDay % 60), 2);
        literal(".");
        number(static_cast<std::uint64_t>(now.tv_nsec / 1000000), 3);
        literal("Z");
    }
    void writeTo(int descriptor) const {
        std::size_t done = 0;
        while (done < used_) {
            const ssize_t n = ::write(descriptor, buffer_ + done, used_ - done);
            // An interrupted write is repeated and a short one continued; any other failure ends
            // the attempt, as a crashing process has nobody to tell.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    // The fixed parts, with a ten-digit pid, take about 66 bytes, so the longest tail still leaves
    // room for the closing brace.
    char buffer_[kCrashRecordTailLimit + 128];
    std::size_t used_ = 0;
};

void writeRecord(int descriptor, int signalNumber) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    RecordWriter record;
    record.literal("{\"signal\":");
    record.number(static_cast<std::uint64_t>(signalNumber));
    record.literal(",\"pid\":");
    record.number(static_cast<std::uint64_t>(getpid()));
    record.literal(",\"time\":\"");
    record.isoTime(now);
    record.literal("\"");
    // Pairs with the release store in storeTail: whoever sees the new index also sees the text and
    // size behind it.
    const RecordTail& tail = tails[activeTail.load(std::memory_order_acquire)];
    // The comma is written only with a tail, since a trailing one would make the JSON invalid.
    if (tail.size != 0) {
        record.literal(",");
        record.text(tail.text, tail.size);
    }
    record.literal("}\n");
    record.writeTo(descriptor);
    fsync(descriptor);
}

void onFatalSignal(int signalNumber, siginfo_t*, void*) {
    const int savedErrno = errno;
    // Only one caller gets the descriptor; another crashing thread sees -1 and writes no record.
    const int descriptor = recordDescriptor.exchange(-1);
    if (descriptor >= 0) writeRecord(descriptor, signalNumber);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signalNumber, &defaultAction, nullptr);
    // The signal stays blocked until the handler returns, then ends the process by default. A
    // fault would come back on return anyway; a signal sent by kill() or raise() would not.
    raise(signalNumber);
    errno = savedErrno;
}

// Callers hold installMutex. The idle buffer is filled first and then made active; a tail that is
// too long leaves the current one in force.
bool storeTail(const QByteArray& tail) {
    if (tail.size() > kCrashRecordTailLimit) return false;
    const int next = 1 - activeTail.load(std::memory_order_relaxed);
    std::copy(tail.cbegin(), tail.cend(), tails[next].text);
    tails[next].size = static_cast<std::size_t>(tail.size());
    activeTail.store(next, std::memory_order_release);
    return true;
}

// A stack overflow leaves no room for the handler on the faulting stack.
bool ensureAltStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return false;
    if ((current.ss_flags & SS_DISABLE) == 0) return true;
    // sysconf may answer -1, so 64 KiB is the lower bound.
    const long wanted = sysconf(_SC_SIGSTKSZ);
    const std::size_t size = std::max<std::size_t>(64 * 1024, wanted > 0 ? wanted : 0);
    void* memory =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return false;
    stack_t ours{};
    ours.ss_sp = memory;
    ours.ss_size = size;
    if (sigaltstack(&ours, nullptr) != 0) {
        munmap(memory, size);
        return false;
    }
    ownAltStack = memory;
    ownAltStackSize = size;
    return true;
}

// The alternate stack belongs to the installing thread; elsewhere its memory is kept.
void releaseAltStack() {
    if (ownAltStack == nullptr) return;
    stack_t current{};
    // Unmapping is allowed only when this thread has our stack registered and is not running on
    // it; otherwise a later signal could land on memory that is gone.
    if (sigaltstack(nullptr, &current) != 0 || current.ss_sp != ownAltStack ||
        (current.ss_flags & SS_ONSTACK) != 0)
        return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (sigaltstack(&off, nullptr) != 0) return;
    munmap(ownAltStack, ownAltStackSize);
    ownAltStack = nullptr;
    ownAltStackSize = 0;
}

}  // namespace

bool installFatalSignalHandler(int descriptor, const QByteArray& recordTail) {
    std::lock_guard lock(installMutex);
    // The order matters: a call refused because a handler is installed must not replace its tail,
    // and the stack comes last so that the earlier refusals have nothing to undo.
    if (installed || descriptor < 0 || !storeTail(recordTail) || !ensureAltStack()) return false;

    // The default action of these signals writes a core dump: memory that can hold keys and
    // credentials. It stays off for the rest of the process.
    rlimit core{};
    if (getrlimit(RLIMIT_CORE, &core) != 0) {
        releaseAltStack();
        return false;
    }
    // Only the soft limit is lowered; the hard one is written back as it was read.
    core.rlim_cur = 0;
    if (setrlimit(RLIMIT_CORE, &core) != 0) {
        releaseAltStack();
        return false;
    }

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    // Blocks all five signals while the handler runs, so another of them sent to this thread
    // cannot interrupt the record.
    for (int signalNumber : kFatalSignals) sigaddset(&action.sa_mask, signalNumber);

    // Published before the first handler is in place, so a crash halfway through the loop already
    // finds it.
    recordDescriptor.store(descriptor);
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        // On failure the actions already replaced are put back in reverse: a failure at index 2
        // restores 1, then 0. The descriptor stays open for the caller.
        if (sigaction(kFatalSignals[i], &action, &previousActions[i]) == 0) continue;
        while (i-- > 0) sigaction(kFatalSignals[i], &previousActions[i], nullptr);
        recordDescriptor.store(-1);
        releaseAltStack();
        return false;
    }
    installed = true;
    return true;
}

bool setFatalSignalRecordTail(const QByteArray& recordTail) {
    std::lock_guard lock(installMutex);
    return storeTail(recordTail);
}

bool uninstallFatalSignalHandler() {
    std::lock_guard lock(installMutex);
    if (!installed) return false;
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
        sigaction(kFatalSignals[i], &previousActions[i], nullptr);
    // A value of -1 means a crash has claimed the descriptor, so closing it here would cut off the
    // record being written.
    const int descriptor = recordDescriptor.exchange(-1);
    if (descriptor >= 0) ::close(descriptor);
    releaseAltStack();
    installed = false;
    return descriptor >= 0;
}

}  // namespace orv
