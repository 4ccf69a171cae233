/*
 * Starts, ends and inspects real processes to check how identifyProcess and creationIdOf answer
 * for them. Three outcomes are kept apart: an identity for a live process of the test user, an
 * empty identity for one that has ended, and an error for one that may not or can't be named. The
 * forking tests reap their child last, because its pid can't be reused until then. Cases that
 * expect an error, or that poll, call identifyProcess directly instead of through identify().
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include "tests/support/wait.h"
#include "updates/installation/process_identity.h"

namespace {

using orv::updates::identifyProcess;
using orv::updates::ProcessIdentity;

const orv::Error ownership{"local-ownership", "Local installation ownership unavailable"};

// Runs as the unprivileged test user: root owns pid 1, the "other user" of these tests.
class ProcessIdentityTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_NE(::geteuid(), 0u)
            << "process identity checks must run as the unprivileged test user";
    }

    // An ended process is a success with an empty identity. After an error this returns an empty
    // one too, but the EXPECT has then already failed the test, so the two can't be confused.
    static ProcessIdentity identify(quint64 pid) {
        auto result = identifyProcess(pid);
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : qPrintable(result.error().message));
        return result.ok() ? result.value() : ProcessIdentity{};
    }

    static void startSleeper(QProcess& process, const QString& program) {
        process.start(program, {"30"});
        ASSERT_TRUE(process.waitForStarted(5000)) << qPrintable(program);
    }
};

TEST_F(ProcessIdentityTest, OwnProcessIsNamedByItsExecutableAndAStableCreationId) {
    const auto pid = static_cast<quint64>(::getpid());
    const ProcessIdentity first = identify(pid);
    EXPECT_EQ(first.pid, pid);
    EXPECT_EQ(first.executable,
              QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    ASSERT_FALSE(first.creationId.isEmpty());
    bool decimal = false;
    first.creationId.toULongLong(&decimal);
    EXPECT_TRUE(decimal) << qPrintable(first.creationId);
    EXPECT_EQ(identify(pid), first);
}

TEST_F(ProcessIdentityTest, ChildIsIdentifiedWhileItRunsAndIsEmptyOnceReaped) {
    QProcess sleeper;
    startSleeper(sleeper, "/bin/sleep");
    const auto pid = static_cast<quint64>(sleeper.processId());
    const ProcessIdentity running = identify(pid);
    EXPECT_EQ(running.pid, pid);
    EXPECT_EQ(running.executable, QFileInfo("/bin/sleep").canonicalFilePath());
    EXPECT_NE(running.creationId, identify(static_cast<quint64>(::getpid())).creationId);
    sleeper.kill();
    ASSERT_TRUE(sleeper.waitForFinished(5000));
    EXPECT_EQ(identify(pid), ProcessIdentity{});
}

TEST_F(ProcessIdentityTest, ZombieCountsAsGone) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and the flushing of buffers copied from the parent, which
    // could repeat the test output.
    if (child == 0) ::_exit(0);
    siginfo_t info{};
    // Waits for the exit but leaves the child unreaped, so its /proc entry is a zombie's.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(identify(static_cast<quint64>(child)), ProcessIdentity{});
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

// A large process takes a while to exit, and /proc stops naming its program early in the exit:
// asked all along, the answer is its identity until it ends, and then that it is gone.
TEST_F(ProcessIdentityTest, ExitingProcessCountsAsGoneOnceItEnds) {
    constexpr std::size_t kBytes = 256u << 20;
    // `ready` tells the parent that the memory is filled and `go` lets the child exit, so the
    // parent reads the identity while the child is blocked and still alive.
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only calls that are safe after a fork: no allocation through the heap.
        void* memory =
            ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) ::_exit(3);
        // Anonymous pages are allocated on first write. Writing all 256 MiB (256 << 20 = 268435456
        // bytes) gives the kernel real pages to free, which lengthens the exit that the loop
        // watches.
        std::memset(memory, 1, kBytes);
        char byte = 0;
        if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(4);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const ProcessIdentity running = identify(static_cast<quint64>(child));
    ASSERT_EQ(running.pid, static_cast<quint64>(child));
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    QElapsedTimer since;
    since.start();
    for (;;) {
        const auto result = identifyProcess(static_cast<quint64>(child));
        ASSERT_TRUE(result.ok()) << qPrintable(result.error().message);
        // Until the waitpid below, the pid stays with this child, so just two answers are right:
        // the recorded identity, or the empty one, which ends the loop. An error or a half-filled
        // identity fails the test.
        if (result.value() == ProcessIdentity{}) break;
        ASSERT_EQ(result.value(), running);
        ASSERT_LT(since.elapsed(), 60000);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(go[1]);
}

// The main thread has ended while another thread of the process still holds a lock: the
// process is gone only once that thread has ended and the lock is free.
TEST_F(ProcessIdentityTest, ProcessWithAnEndedMainThreadIsGoneOnceItsLastThreadEnds) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString lockFile = directory.filePath("held.lock");
    QProcess holder;
    // The script prints only after it holds the lock, so the first output means the lock is taken.
    // Its main thread then leaves through pthread_exit, while the other thread sleeps for 1.5
    // seconds and ends the process with os._exit, which releases the lock.
    holder.start("python3", {"-c",
                             "import ctypes, fcntl, os, sys, threading, time\n"
                             "f = open(sys.argv[1], 'w')\n"
                             "fcntl.flock(f, fcntl.LOCK_EX)\n"
                             "def last():\n"
                             "    time.sleep(1.5)\n"
                             "    os._exit(0)\n"
                             "threading.Thread(target=last).start()\n"
                             "print('locked', flush=True)\n"
                             "ctypes.CDLL(None).pthread_exit(None)\n",
                             lockFile});
    ASSERT_TRUE(holder.waitForReadyRead(30000));
    const QString stat = QString("/proc/%1/stat").arg(holder.processId());
    ASSERT_TRUE(orv::test::waitUntil([&] {
        QFile file(stat);
        if (!file.open(QIODevice::ReadOnly)) return false;
        const QByteArray text = file.readAll();
        // The state letter follows the command name, which may itself contain spaces or brackets,
        // hence the search for the last bracket: in `12 (python3) Z 1`, skipping `) ` gives `Z`.
        return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
    }));
    EXPECT_EQ(identify(static_cast<quint64>(holder.processId())), ProcessIdentity{});
    QFile lock(lockFile);
    ASSERT_TRUE(lock.open(QIODevice::ReadWrite));
    // LOCK_NB doesn't wait, so success shows that the last thread, not merely the main one, had
    // already ended when identify returned.
    EXPECT_EQ(::flock(lock.handle(), LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(holder.waitForFinished(30000));
}

TEST_F(ProcessIdentityTest, RefusesPidsOutOfRangeAndOtherUsersProcesses) {
    // 0 and 0x100000000, one more than the largest 32-bit value, are out of range; pid 1 exists
    // but belongs to root.
    for (const quint64 pid : {quint64{0}, quint64{0x100000000ull}, quint64{1}}) {
        const auto result = identifyProcess(pid);
        ASSERT_FALSE(result.ok()) << pid;
        EXPECT_EQ(result.error(), ownership) << pid;
    }
    // In range but beyond any Linux pid: no such process.
    EXPECT_EQ(identify(0xFFFFFFFFull), ProcessIdentity{});
}

// The start alone, whoever runs the process: what tells a recorded process from a later one that
// holds its pid.
TEST_F(ProcessIdentityTest, CreationIdOfIsTheStartOfTheLiveProcessThatHoldsThePid) {
    using orv::updates::creationIdOf;
    const auto self = static_cast<quint64>(::getpid());
    EXPECT_EQ(creationIdOf(self).value(), identify(self).creationId);
    // identifyProcess refuses pid 1, but its creation id is available, since no ownership is asked
    // for here.
    const auto init = creationIdOf(1);
    ASSERT_TRUE(init.ok()) << qPrintable(init.error().message);
    EXPECT_FALSE(init.value().isEmpty());
    EXPECT_NE(init.value(), identify(self).creationId);
    EXPECT_EQ(creationIdOf(1).value(), init.value());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(creationIdOf(static_cast<quint64>(child)).value(), QString());
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(creationIdOf(0xFFFFFFFFull).value(), QString());
    EXPECT_EQ(creationIdOf(0).error(), ownership);
}

TEST_F(ProcessIdentityTest, ProcessWhoseExecutableWasRemovedIsRefused) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString copy = directory.filePath("sleeper");
    ASSERT_TRUE(QFile::copy("/bin/sleep", copy));
    ASSERT_TRUE(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));
    QProcess sleeper;
    startSleeper(sleeper, copy);
    const auto pid = static_cast<quint64>(sleeper.processId());
    EXPECT_EQ(identify(pid).executable, QFileInfo(copy).canonicalFilePath());
    // The process lives on without its file, so no path names its program any more. The answer
    // must be an error: an empty identity would report a running process as gone.
    ASSERT_TRUE(QFile::remove(copy));
    const auto result = identifyProcess(pid);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), ownership);
    sleeper.kill();
    sleeper.waitForFinished(5000);
}

TEST_F(ProcessIdentityTest, JsonFormHasTheThreeMembers) {
    // The creation id is the largest unsigned 64-bit value, beyond what a JSON number read as a
    // double keeps exactly, so it has to be a string. QJsonObject sorts its keys, which fixes the
    // order of the output.
    const ProcessIdentity identity{4242, "/opt/orv/orv-collector", "18446744073709551615"};
    EXPECT_EQ(
        QJsonDocument(orv::updates::processIdentityJson(identity)).toJson(QJsonDocument::Compact),
        R"({"creationId":"18446744073709551615","executable":"/opt/orv/orv-collector","pid":4242})");
}

}  // namespace
