/*
 * Runs the data directory lock against real processes, since a lock has to keep out other
 * processes and end with the one that holds it. Holder starts a helper program that takes the lock
 * and prints one JSON line with its answer, and the tests then try to acquire the same directory
 * themselves or through another Holder. The fixture gives each test a fresh parent directory and
 * works out from the lock file where a hand-over keeps its second hard link. Link counts and
 * leftover directories show whether a release cleaned up.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include "core/platform/data_directory_lock.h"
#include "core/platform/ownership.h"

namespace {

// Both errors carry the code already-running, so only the message tells a lock held by another
// process from a second acquire on an object that already holds it.
const orv::Error kOtherCollector{"already-running", "Another collector owns this data"};
const orv::Error kAlreadyOwned{"already-running", "Collector data is already owned"};

// A lock taken by another process, which keeps it until its standard input closes or it is killed.
class Holder {
public:
    Holder(const QString& directory, const QString& mode, bool withChild = false) {
        QStringList arguments{directory, mode};
        if (withChild) arguments << "child";
        process_.start(ORV_LOCK_HOLDER, arguments);
        EXPECT_TRUE(process_.waitForStarted());
        // One wake-up may bring only part of the line, so this waits until a whole line is there.
        // It gives up when 10 seconds pass without data or the helper ends; the answer is then an
        // empty object and holds() is false.
        while (!process_.canReadLine() && process_.waitForReadyRead(10000)) {
        }
        answer_ = QJsonDocument::fromJson(process_.readLine()).object();
    }
    ~Holder() {
        if (process_.state() == QProcess::NotRunning) return;
        // End of input is the helper's signal to finish by itself and release the lock in the
        // normal way. Killing it comes only after 10 seconds, and the last wait keeps the QProcess
        // from being destroyed while its program runs.
        process_.closeWriteChannel();
        if (!process_.waitForFinished(10000)) process_.kill();
        process_.waitForFinished();
    }

    bool holds() const { return answer_.value("ok").toBool(); }
    orv::Error error() const {
        return {answer_.value("code").toString(), answer_.value("message").toString()};
    }
    pid_t child() const { return static_cast<pid_t>(answer_.value("child").toInteger()); }
    void kill() {
        ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
        // Waiting for the exit matters: the kernel drops a process's locks as it ends, so an
        // acquire made before that could still be refused.
        process_.waitForFinished();
    }

private:
    QProcess process_;
    QJsonObject answer_;
};

class DataDirectoryLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Root passes permission checks that would stop an ordinary user, so results obtained as
        // root would prove little.
        ASSERT_NE(::geteuid(), 0u) << "lock checks must run as the unprivileged test user";
        ASSERT_TRUE(temp_.isValid());
        // The tests compare directory() with this path as text, so symbolic links in the temporary
        // path are resolved first.
        parent_ = QDir(temp_.path()).canonicalPath();
        data_ = parent_ + "/data";
    }

    // Uses lstat, so a symbolic link would be reported as itself and not as the file it points to.
    struct stat lockFile() const {
        struct stat status {};
        EXPECT_EQ(::lstat(QFile::encodeName(data_ + "/collector.lock").constData(), &status), 0);
        return status;
    }

    // The name comes from the lock file's device and inode, with the inode split into its upper
    // and lower 32 bits: inode 4294967301 gives 1 and 5. The lock file must exist before this is
    // called.
    QString handOverDirectory() const {
        const struct stat status = lockFile();
        const auto index = static_cast<quint64>(status.st_ino);
        return parent_ + QStringLiteral("/.orv-update-lock-%1-%2-%3")
                             .arg(static_cast<quint64>(status.st_dev))
                             .arg(index >> 32)
                             .arg(index & 0xffffffffu);
    }

    // Success turns into an empty error, so an unexpected success fails the comparison instead of
    // reading an error that is not there.
    static orv::Error errorOf(const orv::Result<QJsonObject>& result) {
        return result.ok() ? orv::Error{} : result.error();
    }

    QTemporaryDir temp_;
    QString parent_;
    QString data_;
};

TEST_F(DataDirectoryLockTest, OneProcessAtATimeAndAKilledHolderLetsGo) {
    Holder first(data_, "normal");
    ASSERT_TRUE(first.holds());
    orv::DataDirectoryLock second;
    EXPECT_EQ(errorOf(second.acquire(data_, false)), kOtherCollector);
    EXPECT_EQ(errorOf(second.acquire(data_, true)), kOtherCollector);
    EXPECT_TRUE(second.directory().isEmpty());

    // SIGKILL leaves the holder no chance to clean up, so the lock must go with the process
    // itself.
    first.kill();
    const auto taken = second.acquire(data_, false);
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(taken.value().value("directory").toString(), data_);
    EXPECT_EQ(second.directory(), data_);
    EXPECT_EQ(errorOf(second.acquire(data_, false)), kAlreadyOwned);
    // The temporary Holder lives until the end of this statement, so its helper has ended before
    // the test goes on.
    EXPECT_EQ(Holder(data_, "normal").error(), kOtherCollector);
}

TEST_F(DataDirectoryLockTest, AChildOfTheHolderDoesNotKeepTheLock) {
    Holder holder(data_, "normal", true);
    ASSERT_TRUE(holder.holds());
    const pid_t child = holder.child();
    ASSERT_GT(child, 0);
    holder.kill();
    // Signal 0 sends nothing and only checks that the process exists. With the child alive, a lock
    // it had inherited would still be held and the acquire below would fail.
    ASSERT_EQ(::kill(child, 0), 0) << "the child must outlive its parent for this test";
    orv::DataDirectoryLock lock;
    EXPECT_TRUE(lock.acquire(data_, false).ok());
    ::kill(child, SIGKILL);
}

TEST_F(DataDirectoryLockTest, HandOverHoldsThroughASecondName) {
    // Held by pointer so that the test can release the lock midway and look at what is left.
    auto handOver = std::make_unique<orv::DataDirectoryLock>();
    ASSERT_TRUE(handOver->acquire(data_, true).ok());
    const QString holder = handOverDirectory();
    struct stat second {};
    ASSERT_EQ(::lstat(QFile::encodeName(holder + "/collector.lock").constData(), &second), 0);
    EXPECT_EQ(second.st_ino, lockFile().st_ino);
    // The two links are collector.lock in the data directory and the same inode in the hand-over
    // directory.
    EXPECT_EQ(second.st_nlink, 2u);
    EXPECT_TRUE(orv::ensurePrivateDirectory(holder, false).ok());

    EXPECT_EQ(Holder(data_, "normal").error(), kOtherCollector);

    handOver.reset();
    EXPECT_EQ(lockFile().st_nlink, 1u);
    EXPECT_FALSE(QFileInfo::exists(holder));
    EXPECT_TRUE(Holder(data_, "normal").holds());
}

TEST_F(DataDirectoryLockTest, ALeftoverSecondNameIsSeenAndAdoptedByAHandOver) {
    {
        // The killed helper cannot remove its second name, so the link count stays at 2 although
        // nobody holds the lock any more.
        Holder crashed(data_, "handover");
        ASSERT_TRUE(crashed.holds());
        crashed.kill();
    }
    const QString holder = handOverDirectory();
    ASSERT_EQ(lockFile().st_nlink, 2u);

    orv::DataDirectoryLock normal;
    // A normal acquire answers with the ownership error, not with another collector: the leftover
    // name blocks it, not a live lock.
    EXPECT_EQ(errorOf(normal.acquire(data_, false)), orv::localOwnershipError());
    EXPECT_TRUE(normal.directory().isEmpty());

    {
        orv::DataDirectoryLock adopting;
        ASSERT_TRUE(adopting.acquire(data_, true).ok());
        // Still 2 and not 3: the hand-over takes over the existing name. Its release then removes
        // that name, which lets the earlier refused object acquire.
        EXPECT_EQ(lockFile().st_nlink, 2u);
        EXPECT_EQ(Holder(data_, "handover").error(), kOtherCollector);
    }
    EXPECT_EQ(lockFile().st_nlink, 1u);
    EXPECT_FALSE(QFileInfo::exists(holder));
    EXPECT_TRUE(normal.acquire(data_, false).ok());
}

TEST_F(DataDirectoryLockTest, RefusesLockFilesAndPlacesThatAreNotItsOwn) {
    ASSERT_TRUE(orv::ensurePrivateDirectory(data_, true).ok());
    const QByteArray lockPath = QFile::encodeName(data_ + "/collector.lock");
    struct Case {
        const char* name;
        void (*prepare)(const QByteArray& lockPath, const QString& data);
        bool handOver;
        orv::Error expected;
    };
    // In the first case the count is 2 as after a crashed hand-over, but the other name is
    // data/stray, so even a hand-over must refuse it.
    const Case cases[] = {
        {"second name elsewhere",
         [](const QByteArray& lock, const QString& data) {
             QFile(QString::fromUtf8(lock)).open(QIODevice::WriteOnly);
             ASSERT_EQ(::link(lock.constData(), QFile::encodeName(data + "/stray").constData()), 0);
         },
         true, orv::localOwnershipError()},
        {"symbolic link as the lock file",
         [](const QByteArray& lock, const QString& data) {
             QFile(data + "/target").open(QIODevice::WriteOnly);
             ASSERT_TRUE(QFile::link(data + "/target", QString::fromUtf8(lock)));
         },
         false, kOtherCollector},
        {"directory as the lock file",
         [](const QByteArray& lock, const QString&) {
             ASSERT_EQ(::mkdir(lock.constData(), 0700), 0);
         },
         false, kOtherCollector},
    };
    for (const Case& c : cases) {
        c.prepare(lockPath, data_);
        orv::DataDirectoryLock lock;
        const orv::Error error = errorOf(lock.acquire(data_, c.handOver));
        EXPECT_EQ(error, c.expected) << c.name;
        EXPECT_TRUE(lock.directory().isEmpty()) << c.name;
        // A refused acquire must leave nothing beside the data directory. The Hidden filter is
        // needed because the hand-over directory's name starts with a dot.
        EXPECT_EQ(QDir(parent_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"data"})
            << c.name;
        // Each case leaves its own kind of lock file behind, so the directory is removed and made
        // anew for the next one.
        ASSERT_EQ(QProcess::execute("rm", {"-rf", data_}), 0);
        ASSERT_TRUE(orv::ensurePrivateDirectory(data_, true).ok());
    }

    // Mode 0750 lets the group in, which is enough for a refusal even though the directory is
    // otherwise fresh.
    ASSERT_EQ(::chmod(QFile::encodeName(data_).constData(), 0750), 0);
    orv::DataDirectoryLock lock;
    EXPECT_EQ(errorOf(lock.acquire(data_, false)), orv::localOwnershipError());
    EXPECT_EQ(errorOf(lock.acquire("relative", false)), orv::localOwnershipError());
}

}  // namespace
