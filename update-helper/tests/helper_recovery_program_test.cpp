// orv-update-helper in the installation's updater directory, recovering an installation of the
// real collector from what a crash or its caller leaves around it: lock files of killed
// processes, pids that other processes took over, another caller's environment, a state
// directory it cannot write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>

#include "core/tests/json_helpers.h"
#include "update-helper/file_tree.h"
#include "update-helper/tests/helper_installation_fixture.h"
#include "updates/metadata/operation_rules.h"

namespace {

using orv::test::onlyLine;
using orv::test::patched;
using orv::test::ProgramRun;
using orv::test::RunningCollector;

class HelperRecoveryTest : public orv::test::HelperInstallationTest {
protected:
    HelperRecoveryTest() { realCollector_ = true; }

    void SetUp() override {
        HelperInstallationTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        installRealCollector();
        const QString copy = path("ORVHarborlamp/updater/orv-update-helper");
        ASSERT_TRUE(QFile::copy(ORV_UPDATE_HELPER_PROGRAM, copy));
        ASSERT_TRUE(
            QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    // The helper as the launcher starts it, in the environment given (the collector's own by
    // default), optionally under a command such as strace; given up to two minutes.
    ProgramRun helper(const QStringList& arguments, const QProcessEnvironment& environment = {},
                      const QStringList& wrapper = {}) const {
        const QString program = path("ORVHarborlamp/updater/orv-update-helper");
        QProcess process;
        process.setProcessEnvironment(environment.isEmpty() ? probeEnvironment() : environment);
        process.setWorkingDirectory(root_);
        if (wrapper.isEmpty()) {
            process.start(program, arguments);
        } else {
            process.start(wrapper.first(), wrapper.mid(1) + QStringList{program} + arguments);
        }
        ProgramRun run;
        if (!process.waitForStarted(10000)) return run;
        process.closeWriteChannel();
        run.finished = process.waitForFinished(120000);
        if (!run.finished) {
            process.kill();
            process.waitForFinished(5000);
        }
        run.exitCode = process.exitCode();
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError();
        return run;
    }

    // The state of "snapshot-ready": the profile copied, both seals recorded.
    void snapshot(const char* actor) {
        ASSERT_EQ(installer({"stage-backups"}).exitCode, 0);
        setOperation(patched(
            operation(),
            {{"actor", actor},
             {"phase", "backing-up"},
             {"helperPhase", "snapshot-ready"},
             {"backupReference", "op-1"},
             {"appSeal", orv::updates::sealTree(path("app"), false)},
             {"profileSeal", orv::updates::sealTree(path("profile.hlu-op-1-backup"), true)}}));
    }

    // phase and helperPhase of operation.json.
    std::string phases() const {
        const QJsonObject recorded = operation();
        return (recorded.value("phase").toString() + " " + recorded.value("helperPhase").toString())
            .toStdString();
    }

    static void expectSucceeded(const ProgramRun& run) {
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err.toStdString(), "");
    }

    QString lockPath() const { return statePath("updater.lock"); }

    // Dates the lock file a minute back: the crash that left it was a while ago.
    void dateLockBack() const {
        const qint64 then = QDateTime::currentSecsSinceEpoch() - 60;
        const utimbuf times{then, then};
        ASSERT_EQ(::utime(QFile::encodeName(lockPath()).constData(), &times), 0);
    }
};

// A helper killed after it made updater.lock and before it wrote it: strace delivers the kill as
// the lock library enters its flock, right after it made the file.
TEST_F(HelperRecoveryTest, AHelperKilledAsItMadeTheStateLockLeavesNothingInTheWay) {
    const QString strace = QStandardPaths::findExecutable("strace");
    if (strace.isEmpty()) GTEST_SKIP() << "strace is missing: scripts/setup.sh installs it";
    const QStringList killedAtTheLock{
        strace, "-o", "/dev/null", "-e", "trace=flock", "-e", "inject=flock:signal=SIGKILL"};
    const QByteArray handedOver = readAll(statePath("operation.json"));
    const auto leaveUnwrittenLock = [&] {
        helper({"--recover"}, {}, killedAtTheLock);
        ASSERT_TRUE(QFileInfo::exists(lockPath()));
        ASSERT_EQ(QFileInfo(lockPath()).size(), 0);
        dateLockBack();
    };

    leaveUnwrittenLock();
    if (HasFatalFailure()) return;
    EXPECT_EQ(readAll(statePath("operation.json")), handedOver);
    expectSucceeded(helper({"--recover"}));
    EXPECT_EQ(phases(), "failed old-pair-intact");
    EXPECT_FALSE(QFileInfo::exists(lockPath()));

    // The collector's update client takes the same lock when it starts.
    setOperation(patched(QJsonDocument::fromJson(handedOver).object(),
                         {{"phase", "failed"}, {"helperPhase", "old-pair-intact"}}));
    leaveUnwrittenLock();
    if (HasFatalFailure()) return;
    RunningCollector collector(sandbox_, {"--headless", "--data-dir", path("profile")},
                               probeEnvironment(), path("app/orv-collector"));
    ASSERT_TRUE(collector.waitReady(60000)) << collector.err().constData();
    const QJsonObject status =
        onlyLine(sandbox_
                     .run(path("app/orv-collector"),
                          {"--data-dir", path("profile"), "--request", "updates.status"}, "{}",
                          probeEnvironment())
                     .out);
    EXPECT_EQ(status.value("result").toObject().value("errorCode").toString().toStdString(), "")
        << QJsonDocument(status).toJson(QJsonDocument::Compact).constData();
    EXPECT_EQ(collector.terminate(30000), 0);
    EXPECT_FALSE(QFileInfo::exists(lockPath()));
}

// The receipt names a pid that another process holds now (after a reboot, a likely one): that
// process has another start, so the recorded collector has ended, whoever runs the new one.
TEST_F(HelperRecoveryTest, ARecordedPidThatAnotherProcessHoldsNowHasEnded) {
    QProcess sleeper;
    sleeper.start("sleep", {"600"});
    ASSERT_TRUE(sleeper.waitForStarted(10000));
    const QJsonObject handedOver = operation();
    struct Case {
        const char* who;
        qint64 pid;
    } cases[] = {{"another program of this user", sleeper.processId()}, {"root's init", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        const QJsonObject recorded{
            {"pid", c.pid}, {"executable", path("app/orv-collector")}, {"creationId", "1"}};
        setOperation(
            patched(handedOver, {{"quiesce", QJsonObject{{"operationId", "op-1"},
                                                         {"processes", QJsonArray{recorded}}}}}));
        QElapsedTimer since;
        since.start();
        expectSucceeded(helper({"--recover"}));
        // Nothing was waited for.
        EXPECT_LT(since.elapsed(), 15000);
        EXPECT_EQ(phases(), "failed old-pair-intact");
    }
    sleeper.kill();
    sleeper.waitForFinished(10000);
}

// A cloud-directed operation that never renamed anything settles after the untouched build's
// health run, which must find the installation the helper loaded whatever the caller's
// environment names.
TEST_F(HelperRecoveryTest, TheHealthRunFindsTheInstallationTheHelperLoaded) {
    snapshot("cloud-follow-policy");
    if (HasFatalFailure()) return;
    QJsonObject handedOver = operation();
    handedOver.remove("appSeal");
    const QString elsewhere = makeDirectory("elsewhere");
    struct Case {
        const char* name;
        QStringList set;
        QStringList unset;
    } cases[] = {
        {"another LOCALAPPDATA", {"LOCALAPPDATA", elsewhere}, {}},
        {"XDG_DATA_HOME without LOCALAPPDATA", {"XDG_DATA_HOME", elsewhere}, {"LOCALAPPDATA"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setOperation(handedOver);
        QProcessEnvironment environment = probeEnvironment();
        for (const QString& name : c.unset) environment.remove(name);
        environment.insert(c.set[0], c.set[1]);
        expectSucceeded(helper({"--recover"}, environment));
        EXPECT_EQ(phases(), "rolled-back rolled-back");
        EXPECT_EQ(operation().value("rollbackHealth"), true);
    }
}

// A state directory the helper cannot write is the state store's own failure, told at once:
// nobody holds the lock, so there is nothing to wait for.
TEST_F(HelperRecoveryTest, AStateDirectoryThatCannotBeWrittenIsNoBusyUpdater) {
    const QString state = path("ORVHarborlamp/update-state");
    const QByteArray handedOver = readAll(statePath("operation.json"));
    for (const bool leftover : {false, true}) {
        SCOPED_TRACE(leftover ? "with a killed updater's lock file" : "without a lock file");
        if (leftover) {
            writeFile("ORVHarborlamp/update-state/updater.lock", "");
            dateLockBack();
        }
        ASSERT_EQ(::chmod(QFile::encodeName(state).constData(), 0500), 0);
        for (const QStringList& arguments : {QStringList{"--apply", "op-1"}, {"--recover"}}) {
            SCOPED_TRACE(arguments.join(' ').toStdString());
            QElapsedTimer since;
            since.start();
            const ProgramRun run = helper(arguments);
            EXPECT_EQ(run.exitCode, 2);
            EXPECT_EQ(run.err.toStdString(), "update-state\n");
            EXPECT_LT(since.elapsed(), 15000);
        }
        ASSERT_EQ(::chmod(QFile::encodeName(state).constData(), 0700), 0);
        EXPECT_EQ(readAll(statePath("operation.json")), handedOver);
    }
}

}  // namespace
