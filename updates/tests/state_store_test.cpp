/*
 * Exercises the directory where the updater keeps its JSON records, and the lock file that gives
 * one process at a time the right to use them. A store must be locked before it reads or writes,
 * and it gives the lock up when destroyed. The tests work on both sides of it: they write through
 * the store and inspect the raw files, or plant raw files and see what the store makes of them.
 * Failing writes are staged by passing a commit function to the constructor. Contests for the lock
 * use a separate probe program that prints its result as one JSON line.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>

#include "updates/installation/process_identity.h"
#include "updates/installation/state_store.h"

namespace {

using orv::updates::StateStore;

// Means that the directory or a file in it cannot be used, in contrast to the busy error, which
// means that the lock counts as held by someone else.
const orv::Error stateError{"update-state", "Private update state unavailable"};
const orv::Error busyError{"update-busy", "Another updater owns this installation"};

// Runs as the unprivileged test user: root would pass every ownership check.
class StateStoreTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_NE(::geteuid(), 0u) << "state store checks must run as the unprivileged test user";
        ASSERT_TRUE(temp_.isValid());
        // Only named here, not created: lock() makes it, which lets the tests check the mode it
        // gets.
        directory_ = QDir(temp_.path()).canonicalPath() + "/update-state";
    }

    QString path(const QString& name) const { return directory_ + "/" + name; }

    // Goes round the store, so the directory must exist already, through an earlier lock() or
    // mkdir. It sets no mode; a new file gets what the umask leaves.
    void writeRaw(const QString& name, const QByteArray& bytes) const {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // A missing file gives the same as an empty one; QFile::exists tells them apart.
    static QByteArray readRaw(const QString& file) {
        QFile in(file);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

    // lstat looks at a symbolic link itself and does not follow it. If it fails, the expectation
    // is recorded and the mode comes back as 0.
    static mode_t modeOf(const QString& file) {
        struct stat status {};
        EXPECT_EQ(::lstat(QFile::encodeName(file).constData(), &status), 0);
        return status.st_mode & 07777;
    }

    // An object whose compact JSON is exactly `size` bytes.
    static QByteArray objectOfSize(qsizetype size) {
        // The head is 8 bytes and the closing quote and brace are 2, so 1,048,576 asks for
        // 1,048,566 letters. The size must be at least 10.
        const QByteArray head = "{\"pad\":\"";
        return head + QByteArray(size - head.size() - 2, 'x') + "\"}";
    }

    // "ok", or the error's code.
    static std::string outcome(const orv::Result<QJsonObject>& result) {
        return result.ok() ? "ok" : result.error().code.toStdString();
    }

    QTemporaryDir temp_;
    QString directory_;
};

TEST_F(StateStoreTest, FreshDirectoryLocksAndReadsEmpty) {
    {
        // The inner block ends the store's life before the last check, which expects the lock file
        // to be gone with it.
        StateStore store(directory_);
        EXPECT_EQ(store.readState().error(), stateError);  // nothing without the lock
        ASSERT_TRUE(store.lock().ok());
        EXPECT_EQ(modeOf(directory_), 0700u);
        EXPECT_EQ(modeOf(path("updater.lock")), 0600u);
        EXPECT_EQ(store.readOperation().value(), QJsonObject());
        EXPECT_EQ(store.readState().value(), QJsonObject());
        // Locking again with the same store must change nothing: an equal inode and modification
        // time show that the file was neither replaced nor rewritten.
        struct stat before {};
        ASSERT_EQ(::stat(QFile::encodeName(path("updater.lock")).constData(), &before), 0);
        ASSERT_TRUE(store.lock().ok());
        struct stat after {};
        ASSERT_EQ(::stat(QFile::encodeName(path("updater.lock")).constData(), &after), 0);
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

        // Inserted with "trust" first but written with "a" first, because QJsonObject keeps its
        // keys sorted. This makes the expected bytes predictable.
        const QJsonObject state{{"trust", QJsonObject{{"generation", 3}}}, {"a", QJsonArray{1}}};
        ASSERT_TRUE(store.writeState(state).ok());
        EXPECT_EQ(readRaw(path("state.json")), R"({"a":[1],"trust":{"generation":3}})");
        EXPECT_EQ(modeOf(path("state.json")), 0600u);
        EXPECT_EQ(store.readState().value(), state);
        // write() takes the file name, readRefusal() the id, which becomes part of that name.
        // Hence an id such as "../op", which would lead out of the directory, is refused, and so
        // is an empty one.
        ASSERT_TRUE(store.write("refusal-op-7.json", {{"id", "op-7"}}).ok());
        EXPECT_EQ(store.readRefusal("op-7").value(), (QJsonObject{{"id", "op-7"}}));
        EXPECT_EQ(store.readRefusal("../op").error(), stateError);
        EXPECT_EQ(store.readRefusal("").error(), stateError);
    }
    EXPECT_FALSE(QFile::exists(path("updater.lock")));
}

TEST_F(StateStoreTest, ARefusalIsArchivedOnceAndNeverReplaced) {
    // Satisfies each condition for an archive. The cases below change one field of it, so a
    // refusal can be put down to that field.
    const QJsonObject refusal{{"id", "op-7"},
                              {"actor", "cloud-follow-policy"},
                              {"phase", "failed"},
                              {"helperPhase", "old-pair-intact"},
                              {"errorCode", "cloud-target-unavailable"},
                              {"cloudFollowRefused", true},
                              {"refusalArchiveDurable", true},
                              {"applyStarted", false},
                              {"writesResumed", false},
                              {"appSeal", QString(64, 'a')},
                              {"profileSeal", QString(64, 'b')}};
    const QJsonValue absent(QJsonValue::Undefined);
    // Works on a copy, so the base record stays as it is; an undefined value stands for removing
    // the key.
    const auto with = [&](const char* key, const QJsonValue& value) {
        QJsonObject changed = refusal;
        if (value.isUndefined()) {
            changed.remove(key);
        } else {
            changed.insert(key, value);
        }
        return changed;
    };
    StateStore store(directory_);
    EXPECT_EQ(store.writeRefusal(refusal).error(), stateError);  // nothing without the lock
    ASSERT_TRUE(store.lock().ok());
    // The flags must be real booleans: the text "true" does not pass for cloudFollowRefused, and
    // null does not pass for applyStarted, although leaving applyStarted out is allowed further
    // down.
    const QJsonObject notRefusals[] = {
        with("id", "../op-7"),
        with("id", ""),
        with("id", absent),
        with("actor", "local-user"),
        with("phase", "rolled-back"),
        with("helperPhase", "cloud-authorized"),
        with("cloudFollowRefused", absent),
        with("cloudFollowRefused", "true"),
        with("applyStarted", true),
        with("applyStarted", QJsonValue::Null),
    };
    for (const QJsonObject& record : notRefusals) {
        EXPECT_EQ(store.writeRefusal(record).error(), stateError)
            << QJsonDocument(record).toJson(QJsonDocument::Compact).constData();
    }
    // A refused record must leave no file behind either.
    EXPECT_TRUE(QDir(directory_).entryList({"refusal-*"}, QDir::Files).isEmpty());

    // Success is an empty object. The archive holds the whole record as compact JSON, not a
    // selection of its fields.
    ASSERT_EQ(store.writeRefusal(refusal).value(), QJsonObject());
    const QByteArray archived = readRaw(path("refusal-op-7.json"));
    EXPECT_EQ(archived, QJsonDocument(refusal).toJson(QJsonDocument::Compact));
    EXPECT_EQ(modeOf(path("refusal-op-7.json")), 0600u);
    EXPECT_EQ(store.readRefusal("op-7").value(), refusal);
    // Remembers the inode, since a write that replaces the file by renaming would give it a new
    // one even when the bytes are equal.
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(path("refusal-op-7.json")).constData(), &before), 0);

    // The same record again is harmless and writes nothing; any other is refused.
    EXPECT_EQ(store.writeRefusal(refusal).value(), QJsonObject());
    // Both records carry the id of the existing archive. One differs in a value, the other lacks a
    // key, and either is enough to count as another record.
    EXPECT_EQ(store.writeRefusal(with("errorCode", "registration-changed")).error(), stateError);
    EXPECT_EQ(store.writeRefusal(with("refusalArchiveDurable", absent)).error(), stateError);
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(path("refusal-op-7.json")).constData(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(readRaw(path("refusal-op-7.json")), archived);

    // applyStarted may be absent; an unreadable archive is the store's error.
    QJsonObject unstarted = with("applyStarted", absent);
    // Needs an id of its own, because the archive of op-7 already holds a different record.
    unstarted.insert("id", "op-8");
    EXPECT_EQ(store.writeRefusal(unstarted).value(), QJsonObject());
    // A file that is not an object cannot be compared with the new record, so the write fails and
    // the file stays as found.
    writeRaw("refusal-op-9.json", "[]");
    EXPECT_EQ(store.writeRefusal(with("id", "op-9")).error(), stateError);
    EXPECT_EQ(readRaw(path("refusal-op-9.json")), "[]");
}

TEST_F(StateStoreTest, FilesMustBePrivateBoundedObjects) {
    StateStore store(directory_);
    ASSERT_TRUE(store.lock().ok());
    // `prepare` sets up state.json from nothing; `readable` says whether readState() then
    // succeeds.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool readable;
    };
    // The limit of 1 MiB is inclusive: 1,048,576 bytes are read, one more is refused. The cases on
    // mode and links use a valid "{}", so the content cannot be the cause.
    const Case cases[] = {
        {"1,048,576 bytes", [&] { writeRaw("state.json", objectOfSize(1048576)); }, true},
        {"1,048,577 bytes", [&] { writeRaw("state.json", objectOfSize(1048577)); }, false},
        {"array", [&] { writeRaw("state.json", "[]"); }, false},
        {"not JSON", [&] { writeRaw("state.json", "{"); }, false},
        {"group-readable",
         [&] {
             writeRaw("state.json", "{}");
             ::chmod(QFile::encodeName(path("state.json")).constData(), 0640);
         },
         false},
        {"hard-linked",
         [&] {
             // The second name raises the link count of state.json to 2.
             writeRaw("state.json", "{}");
             ::link(QFile::encodeName(path("state.json")).constData(),
                    QFile::encodeName(path("other")).constData());
         },
         false},
        {"symbolic link",
         [&] {
             // On Unix QFile::link makes a symbolic link, here state.json pointing to a valid
             // file.
             writeRaw("other", "{}");
             QFile::link(path("other"), path("state.json"));
         },
         false},
    };
    for (const Case& c : cases) {
        // Both names must go first. Otherwise writeRaw would write through a link left by the
        // previous case, or keep the mode of an existing file such as 0640.
        QFile::remove(path("state.json"));
        QFile::remove(path("other"));
        c.prepare();
        const auto read = store.readState();
        EXPECT_EQ(read.ok(), c.readable) << c.name;
        if (!read.ok()) {
            EXPECT_EQ(read.error(), stateError) << c.name;
        }
    }
    // Hard-linked and linked targets are refused on write too, and stay as they were.
    for (const bool hardLink : {true, false}) {
        QFile::remove(path("state.json"));
        QFile::remove(path("other"));
        // Here "other" is the original and state.json the second name, so a write that went
        // through the link would show up in "other".
        writeRaw("other", "{}");
        if (hardLink) {
            ASSERT_EQ(::link(QFile::encodeName(path("other")).constData(),
                             QFile::encodeName(path("state.json")).constData()),
                      0);
        } else {
            ASSERT_TRUE(QFile::link(path("other"), path("state.json")));
        }
        EXPECT_EQ(store.writeState({{"a", 1}}).error(), stateError) << hardLink;
        EXPECT_EQ(readRaw(path("other")), "{}");
    }
    QFile::remove(path("state.json"));
    // The same limit holds for writing. Parsing the text and writing it compactly again keeps its
    // length, so the sizes are exact.
    EXPECT_EQ(
        store.write("big.json", QJsonDocument::fromJson(objectOfSize(1048577)).object()).error(),
        stateError);
    EXPECT_FALSE(QFile::exists(path("big.json")));
    EXPECT_TRUE(
        store.write("big.json", QJsonDocument::fromJson(objectOfSize(1048576)).object()).ok());
}

// The commit function never commits, so the new content must not reach state.json however often
// the store tries.
TEST_F(StateStoreTest, FailingCommitsKeepTheOldFile) {
    int commits = 0;
    // Refuses the first 99 calls; saying yes after that keeps an endless retry from hanging the
    // test.
    StateStore store(directory_, [&](QSaveFile&) { return ++commits > 99; });
    ASSERT_TRUE(store.lock().ok());
    writeRaw("state.json", R"({"old":true})");
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(store.writeState({{"new", true}}).error(), stateError);
    // Five attempts are made, and the 100 ms checked next show that the store waits between them
    // and does not retry at once.
    EXPECT_EQ(commits, 5);
    EXPECT_GE(timer.elapsed(), 100);
    EXPECT_EQ(readRaw(path("state.json")), R"({"old":true})");
    // The two files are updater.lock and state.json.
    EXPECT_EQ(QDir(directory_).entryList(QDir::Files).size(), 2);  // no temporary file left
}

// A commit that claims success but leaves other bytes behind (a lost or torn write) is a failure.
TEST_F(StateStoreTest, CommittedFileIsReadBack) {
    // While null, commits go through untouched, as the first write needs. An empty but non-null
    // array does replace the file, which is what makes the last case work.
    QByteArray replacement;
    // Commits for real, then overwrites the result and still reports success, so the store can
    // notice only by reading the file back.
    StateStore store(directory_, [&](QSaveFile& file) {
        if (!file.commit()) return false;
        if (!replacement.isNull()) {
            QFile written(path("state.json"));
            EXPECT_TRUE(written.open(QIODevice::WriteOnly | QIODevice::Truncate));
            written.write(replacement);
        }
        return true;
    });
    ASSERT_TRUE(store.lock().ok());
    ASSERT_TRUE(store.writeState({{"a", 1}}).ok());
    // Another value, a missing last brace, a trailing space and an empty file. The one with the
    // space parses to the very same object, so the store has to compare bytes and not values.
    for (const QByteArray& other : {QByteArray(R"({"a":2})"), QByteArray(R"({"a":1)"),
                                    QByteArray(R"({"a":1} )"), QByteArray("")}) {
        replacement = other;
        EXPECT_EQ(store.writeState({{"a", 1}}).error(), stateError) << other.constData();
    }
}

TEST_F(StateStoreTest, LinkedLockFileIsRefused) {
    // Made by hand because the link must be in place before the first lock(). The mode is the 0700
    // that the store itself uses, so that the link is what gets refused.
    ASSERT_TRUE(QDir().mkdir(directory_));
    ASSERT_TRUE(
        QFile::setPermissions(directory_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    writeRaw("elsewhere", "");
    ASSERT_TRUE(QFile::link(path("elsewhere"), path("updater.lock")));
    StateStore store(directory_);
    EXPECT_EQ(store.lock().error(), stateError);
}

// Two processes: the probe holds the lock until its standard input closes.
TEST_F(StateStoreTest, OneProcessOwnsTheStateAtATime) {
    // Returns after the probe has printed its line, so the lock has been decided by the time the
    // caller goes on.
    const auto startHolder = [&](QProcess& process) {
        process.start(ORV_UPDATE_PROBE, {"lock", directory_});
        EXPECT_TRUE(process.waitForReadyRead(10000));
        return process.readLine().trimmed();
    };
    QProcess first;
    ASSERT_EQ(startHolder(first), R"({"result":{}})");
    EXPECT_EQ(modeOf(path("updater.lock")), 0600u);
    // A probe that finds the lock taken ends by itself with code 1, so this waits for its end and
    // does not close its input.
    QProcess second;
    second.start(ORV_UPDATE_PROBE, {"lock", directory_});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_EQ(
        second.readAllStandardOutput().trimmed(),
        R"({"error":{"code":"update-busy","message":"Another updater owns this installation"}})");
    StateStore inProcess(directory_);
    EXPECT_EQ(inProcess.lock().error(), busyError);

    // Killing leaves the probe no chance to clean up. Its file then names a process that is gone,
    // and the third probe must be able to take it over.
    first.kill();  // no release: the lock file stays behind
    ASSERT_TRUE(first.waitForFinished(10000));
    EXPECT_TRUE(QFile::exists(path("updater.lock")));
    QProcess third;
    EXPECT_EQ(startHolder(third), R"({"result":{}})");
    // The orderly way out: the end of input makes the probe release the lock, remove the file and
    // exit with 0.
    third.closeWriteChannel();
    ASSERT_TRUE(third.waitForFinished(10000));
    EXPECT_EQ(third.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(path("updater.lock")));
    // The store that was refused before can be asked again; a failed lock() does not spoil it.
    EXPECT_TRUE(inProcess.lock().ok());
}

// Lock files as processes leave them: the lock library's lines (pid, program, host, machine,
// boot) and the owner's start after them, none at all from a maker killed before it wrote them,
// or a pid that another start holds now.
TEST_F(StateStoreTest, ALockFileThatNoLiveProcessHoldsIsTakenOver) {
    // A live process that is not the test itself, with a pid and a start that the lock files can
    // name. It sleeps far longer than the test takes.
    QProcess sleeper;
    sleeper.start("sleep", {"600"});
    ASSERT_TRUE(sleeper.waitForStarted(10000));
    const auto sleeperIdentity =
        orv::updates::identifyProcess(static_cast<quint64>(sleeper.processId()));
    ASSERT_TRUE(sleeperIdentity.ok());
    const QByteArray sleeperStart = sleeperIdentity.value().creationId.toLatin1();
    // Uses this machine's own host, machine and boot values, so the cases differ only in pid,
    // program and start. An empty start leaves the sixth line out.
    const auto written = [](qint64 pid, const QByteArray& start,
                            const QByteArray& program = "sleep") {
        QByteArray text = QByteArray::number(pid) + "\n" + program + "\n" +
                          QSysInfo::machineHostName().toUtf8() + "\n" +
                          QSysInfo::machineUniqueId() + "\n" + QSysInfo::bootUniqueId() + "\n";
        return start.isEmpty() ? text : text + start + "\n";
    };
    // A live pid keeps the lock unless the start recorded with it is another one; without a
    // recorded start it keeps the lock too. The exception is this process's own pid, which is
    // taken over even with no start. A file with no usable pid is judged by its age: after 60
    // seconds it is a leftover, at 0 seconds it still counts as held.
    struct Case {
        const char* name;
        QByteArray content;
        qint64 ageSeconds;
        bool takenOver;
    } cases[] = {
        {"unwritten, a minute ago", "", 60, true},
        // Its maker may be about to write it.
        {"unwritten, just now", "", 0, false},
        {"a torn first line", "12", 60, true},
        {"no pid", "x\nsleep\n", 60, true},
        {"a live pid that records no start", written(sleeper.processId(), {}), 60, false},
        {"a live pid with its own start", written(sleeper.processId(), sleeperStart), 60, false},
        {"a live pid of another start", written(sleeper.processId(), "1"), 60, true},
        {"root's init, of another start", written(1, "1"), 60, true},
        {"this process's pid, of an earlier start",
         written(::getpid(), {},
                 QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8()),
         60, true},
    };
    ASSERT_TRUE(StateStore(directory_).lock().ok());  // makes the directory
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeRaw("updater.lock", c.content);
        // Sets the file's age by moving its modification time back. This must follow writeRaw,
        // which would set the time to now again.
        const qint64 then = QDateTime::currentSecsSinceEpoch() - c.ageSeconds;
        const utimbuf times{then, then};
        ASSERT_EQ(::utime(QFile::encodeName(path("updater.lock")).constData(), &times), 0);
        {
            StateStore store(directory_);
            const auto locked = store.lock();
            EXPECT_EQ(outcome(locked), c.takenOver ? "ok" : "update-busy");
            if (!locked.ok()) {
                // A store that does not get the lock must leave the file exactly as it was. The
                // next case overwrites it.
                EXPECT_EQ(readRaw(path("updater.lock")), c.content);
                continue;
            }
            // The lock library's five lines and the start.
            const QByteArrayList lines = readRaw(path("updater.lock")).split('\n');
            // Six lines that each end in a newline split into seven parts, the last one empty.
            EXPECT_EQ(lines.size(), 7);
            EXPECT_EQ(lines.value(0), QByteArray::number(::getpid()));
            EXPECT_EQ(lines.value(5),
                      orv::updates::identifyProcess(static_cast<quint64>(::getpid()))
                          .value()
                          .creationId.toLatin1());
            // The file was planted without setting a mode, so 0600 has to come from the takeover.
            EXPECT_EQ(modeOf(path("updater.lock")), 0600u);
            EXPECT_TRUE(store.writeState({{"a", 1}}).ok());
        }
        EXPECT_FALSE(QFile::exists(path("updater.lock")));
        // Qt's QLockFile guards the removal of a stale lock with this second file; it must not
        // stay behind.
        EXPECT_FALSE(QFile::exists(path("updater.lock.rmlock")));
    }
    sleeper.kill();
    sleeper.waitForFinished(10000);
}

// Updaters that all find a killed updater's lock file at once: one takes it over, the others
// find it held.
TEST_F(StateStoreTest, TakersThatFindTheSameLeftoverLeaveOneOwner) {
    ASSERT_TRUE(StateStore(directory_).lock().ok());  // makes the directory
    constexpr int kTakers = 8;
    // Who wins depends on timing, so the race is run several times.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        writeRaw("updater.lock", "");
        const qint64 then = QDateTime::currentSecsSinceEpoch() - 60;
        const utimbuf times{then, then};
        ASSERT_EQ(::utime(QFile::encodeName(path("updater.lock")).constData(), &times), 0);
        // QProcess cannot be copied or moved, hence the pointers.
        std::vector<std::unique_ptr<QProcess>> takers;
        for (int i = 0; i < kTakers; ++i) {
            takers.push_back(std::make_unique<QProcess>());
            // start() does not wait, so the probes run side by side and meet the same old file.
            takers.back()->start(ORV_UPDATE_PROBE, {"lock", directory_});
        }
        int owners = 0;
        // The inputs stay open until each probe has answered. Closing the winner's input earlier
        // would free the lock, and a slower probe could then become a second owner.
        for (const auto& taker : takers) {
            ASSERT_TRUE(taker->waitForReadyRead(30000));
            const QByteArray line = taker->readLine().trimmed();
            if (line == R"({"result":{}})") {
                ++owners;
            } else {
                EXPECT_EQ(line.toStdString(), R"({"error":{"code":"update-busy","message":)"
                                              R"("Another updater owns this installation"}})");
            }
        }
        EXPECT_EQ(owners, 1);
        for (const auto& taker : takers) {
            // Now the owner may let go, and the lock file must disappear before the next round
            // plants a new one.
            taker->closeWriteChannel();
            ASSERT_TRUE(taker->waitForFinished(30000));
        }
        EXPECT_FALSE(QFile::exists(path("updater.lock")));
    }
}

// Nobody holds the lock of a directory that cannot be written: that is the state's own failure.
TEST_F(StateStoreTest, ADirectoryThatCannotBeWrittenIsNoBusyLock) {
    ASSERT_TRUE(StateStore(directory_).lock().ok());  // makes the directory
    // Run with and without a leftover, because taking over an old file needs to change the
    // directory just as making a new one does.
    for (const bool leftover : {false, true}) {
        SCOPED_TRACE(leftover ? "with a killed updater's lock file" : "without a lock file");
        if (leftover) {
            writeRaw("updater.lock", "");
            const qint64 then = QDateTime::currentSecsSinceEpoch() - 60;
            const utimbuf times{then, then};
            ASSERT_EQ(::utime(QFile::encodeName(path("updater.lock")).constData(), &times), 0);
        }
        // Mode 0500 still lets the owner list and enter the directory but not create or remove
        // files in it.
        ASSERT_EQ(::chmod(QFile::encodeName(directory_).constData(), 0500), 0);
        StateStore store(directory_);
        EXPECT_EQ(outcome(store.lock()), "update-state");
        // Put back before the check, so that the next round can plant its file and the temporary
        // directory can be deleted at the end.
        ASSERT_EQ(::chmod(QFile::encodeName(directory_).constData(), 0700), 0);
        // The failed attempt must neither remove the old file nor leave a new one.
        EXPECT_EQ(QFile::exists(path("updater.lock")), leftover);
    }
}

}  // namespace
