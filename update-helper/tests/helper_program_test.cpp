// orv-update-helper as the collector, the launcher and the bootstrap start it: a copy in the
// installation's helper directory, beside the record it reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include "core/tests/json_helpers.h"
#include "tests/support/collector_process.h"
#include "tests/support/installed_collector_fixture.h"
#include "tests/support/update_server.h"
#include "tests/support/wait.h"
#include "updates/installation/process_identity.h"

namespace {

using orv::test::CollectorSandbox;
using orv::test::onlyLine;
using orv::test::ProgramRun;
using orv::test::RunningCollector;

// A key of no one: the record's trust must only be well-formed here.
constexpr char kTrustKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAtXjuvb3/hVGXCbqjo2A3RRzdcSDTaNFRdb1pBJUGzXE=\n"
    "-----END PUBLIC KEY-----\n";

bool copyHelper(const QString& directory) {
    const QString copy = directory + "/orv-update-helper";
    QFile::remove(copy);
    return QFile::copy(ORV_UPDATE_HELPER_PROGRAM, copy) &&
           QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The helper in the sandbox's homes, given up to a minute: some of its waits last 15 s.
ProgramRun runHelper(const CollectorSandbox& sandbox, const QString& directory,
                     const QStringList& arguments) {
    QProcess process;
    process.setProcessEnvironment(sandbox.environment());
    process.setWorkingDirectory(sandbox.root());
    process.start(directory + "/orv-update-helper", arguments);
    ProgramRun run;
    if (!process.waitForStarted(5000)) return run;
    process.closeWriteChannel();
    run.finished = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit;
    if (!run.finished) {
        process.kill();
        process.waitForFinished(3000);
    }
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

TEST(HelperProgramTest, RuntimeInfoIsOneLineWithTheBuildAndProtocol) {
    CollectorSandbox sandbox;
    QTemporaryDir directory;
    ASSERT_TRUE(copyHelper(directory.path()));
    const ProgramRun info = runHelper(sandbox, directory.path(), {"--runtime-info"});
    ASSERT_EQ(info.exitCode, 0);
    EXPECT_EQ(info.err, "");
    ASSERT_TRUE(info.out.endsWith('\n'));
    const QByteArray line = info.out.chopped(1);
    EXPECT_FALSE(line.contains('\n'));
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    EXPECT_EQ(QJsonDocument(object).toJson(QJsonDocument::Compact), line);
    EXPECT_EQ(object.keys(), QStringList({"appVersion", "build", "helperProtocol"}));
    EXPECT_EQ(object.value("helperProtocol"), "1.1.0");
    const QJsonObject collector =
        QJsonDocument::fromJson(sandbox.run({"--runtime-info"}).out).object();
    EXPECT_EQ(object.value("build"), collector.value("build"));
    EXPECT_EQ(object.value("appVersion"), collector.value("build").toObject().value("version"));
}

TEST(HelperProgramTest, WrongCommandLinesExit64WithoutOutput) {
    CollectorSandbox sandbox;
    QTemporaryDir directory;
    ASSERT_TRUE(copyHelper(directory.path()));
    const QList<QStringList> cases{{},
                                   {"--runtime-info", "x"},
                                   {"--apply"},
                                   {"--apply", "a.b"},
                                   {"--apply", "a/b"},
                                   {"--apply", ""},
                                   {"--apply", QString(129, 'a')},
                                   {"--apply", "op1", "op2"},
                                   {"--launch", "x"},
                                   {"--recover", "--launch"},
                                   {"--apply=op1"},
                                   {"--Launch"},
                                   {"launch"}};
    for (const QStringList& arguments : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const ProgramRun run = runHelper(sandbox, directory.path(), arguments);
        EXPECT_EQ(run.exitCode, 64);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
    }
}

TEST(HelperProgramTest, EveryModeButRuntimeInfoNeedsTheRecordBesideIt) {
    CollectorSandbox sandbox;
    QTemporaryDir directory;
    ASSERT_TRUE(copyHelper(directory.path()));
    for (const QStringList& arguments :
         QList<QStringList>{{"--apply", QString(128, 'a')}, {"--launch"}, {"--recover"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const ProgramRun run = runHelper(sandbox, directory.path(), arguments);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "local-ownership\n");
    }
    QFile record(directory.path() + "/installation.json");
    ASSERT_TRUE(record.open(QIODevice::WriteOnly));
    record.write("{\"schema\":1}");
    record.close();
    const ProgramRun run = runHelper(sandbox, directory.path(), {"--recover"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "bootstrap-required\n");
}

// The installed collector with the real helper in its helper directory and a record of no one's
// trust.
class InstalledHelperTest : public orv::test::InstalledCollectorTest {
protected:
    void SetUp() override {
        InstalledCollectorTest::SetUp();
        if (HasFatalFailure()) return;
        if (!hasCommit()) GTEST_SKIP() << "this build has no source commit";
        ASSERT_TRUE(copyHelper(helper_));
        QJsonObject build = identity_;
        build.remove("osVersion");
        build.remove("ipcVersion");
        build.insert("digest", QString(64, 'd'));
        const QJsonObject record{
            {"schema", 1},
            {"appDirectory", root_ + "/app"},
            {"profileDirectory", data()},
            {"helperDirectory", helper_},
            {"stateDirectory", state_},
            {"launcherRelative", "orv-settings"},
            {"coreRelative", "orv-collector"},
            {"publisherIdentity", "sha256:" + QString(64, 'a')},
            {"trust", QJsonObject{{"origin", "https://updates.example.test"},
                                  {"generation", 1},
                                  {"keys", QJsonArray{QJsonObject{{"id", "k1"},
                                                                  {"publicKeyPem", kTrustKey}}}}}},
            {"installed", build}};
        QFile file(helper_ + "/installation.json");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
    }

    ProgramRun helper(const QStringList& arguments) const {
        return runHelper(sandbox_, helper_, arguments);
    }

    QString operationPath() const { return state_ + "/operation.json"; }
    QByteArray operationBytes() const {
        QFile file(operationPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    qint64 operationModified() const {
        return QFileInfo(operationPath())
            .fileTime(QFileDevice::FileModificationTime)
            .toMSecsSinceEpoch();
    }
    QJsonObject operation() const { return QJsonDocument::fromJson(operationBytes()).object(); }
    void setOperation(const QJsonObject& record) const {
        QFile file(operationPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
    }

    // The work trees of an update beside the application and the profile.
    QStringList workTrees() const {
        return QDir(root_).entryList({"*.hlu-*"}, QDir::AllEntries | QDir::Hidden);
    }

    // The installed build as the bootstrap records it: the whole build identity, with the
    // operating-system version the helper checks the release against.
    void completeInstalledRecord() const {
        QFile file(helper_ + "/installation.json");
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
        QJsonObject installed = record.value("installed").toObject();
        for (const char* key : {"osVersion", "ipcVersion"}) installed.insert(key, identity_[key]);
        record.insert("installed", installed);
        file.resize(0);
        file.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
    }

    // A local update of a fresh release, approved by the running collector, which hands it over
    // to a stub helper and quits; then the real helper takes the stub's place. Answers the id of
    // the operation, which waits in "quiescing".
    QString handOver(orv::test::UpdateServer& server) {
        const QList<orv::test::PeerKey> keys = orv::test::makeKeys({"k1"});
        EXPECT_EQ(keys.size(), 1);
        if (keys.isEmpty()) return {};
        const Published published = publish(server, keys[0]);
        // Its publisher is the one the record pins; no publisher check is reached here.
        writeRecord(keys[0], server.origin().toString(),
                    published.release["publisherPolicy"].toObject()["identity"].toString());
        completeInstalledRecord();
        writeStubHelper();
        RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                                   sandbox_.environment(), program_);
        EXPECT_TRUE(collector.waitReady(30000)) << collector.err().toStdString();
        EXPECT_TRUE(request("updates.check").contains("result"));
        const QJsonObject approved =
            request("updates.approve", {{"releaseId", published.release["id"]},
                                        {"sha256", published.artifact.sha256},
                                        {"requestId", "q1"}});
        const QString id = approved["result"].toObject()["id"].toString();
        EXPECT_FALSE(id.isEmpty()) << orv::test::compact(approved).toStdString();
        EXPECT_EQ(collector.waitForExit(30000), 0) << collector.err().toStdString();
        EXPECT_TRUE(orv::test::waitUntil([&] { return !helperRun().isEmpty(); }, 5000));
        EXPECT_EQ(operation().value("phase"), "quiescing");
        EXPECT_TRUE(copyHelper(helper_));
        return id;
    }
};

// Collectors started for this process's descendants that outlived their parents: this process
// adopts them, so none escapes the count, even one that ended at once.
class AdoptedCollectors {
public:
    AdoptedCollectors() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~AdoptedCollectors() {
        for (const qint64 pid : list()) end(pid);
    }

    // The adopted collectors, running or ended but not yet reaped.
    QList<qint64> list() const {
        QList<qint64> found;
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
            bool numeric = false;
            const qint64 pid = entry.toLongLong(&numeric);
            if (!numeric || known_.contains(pid)) continue;
            QFile stat("/proc/" + entry + "/stat");
            if (!stat.open(QIODevice::ReadOnly)) continue;
            const QByteArray line = stat.readAll();
            const qsizetype close = line.lastIndexOf(')');
            const QByteArray name = line.mid(line.indexOf('(') + 1, close - line.indexOf('(') - 1);
            const QList<QByteArray> fields = line.mid(close + 2).split(' ');
            if (name == "orv-collector" && fields.size() > 1 &&
                fields[1].toLongLong() == ::getpid()) {
                found.append(pid);
            }
        }
        return found;
    }

    // A collector of the test's own, which is none of the count.
    void ignore(qint64 pid) { known_.append(pid); }

    // Ends and reaps one as the session's end does.
    void end(qint64 pid) {
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        int status = 0;
        if (!orv::test::waitUntil(
                [&] { return ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) != 0; }, 30000)) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            ::waitpid(static_cast<pid_t>(pid), &status, 0);
        }
        known_.append(pid);
    }

private:
    QList<qint64> known_;
};

TEST_F(InstalledHelperTest, ApplyOfAnOperationThatWasNeverHandedOverFails) {
    const ProgramRun run = helper({"--apply", "op1"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "recovery-required\n");
    EXPECT_FALSE(QFileInfo::exists(state_ + "/operation.json"));
    // Nothing was started: the data directory is free for a collector of the test's own.
    RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                               sandbox_.environment(), program_);
    ASSERT_TRUE(collector.waitReady(30000)) << collector.err().toStdString();
    EXPECT_EQ(collector.terminate(), 0);
}

TEST_F(InstalledHelperTest, LaunchWithTheCollectorRunningOnlyShowsItsSettings) {
    RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                               sandbox_.environment(), program_);
    ASSERT_TRUE(collector.waitReady(30000)) << collector.err().toStdString();
    // The request reaches the running collector only while no update is unfinished: with no
    // operation at all, the helper must not make one.
    const QStringList stateBefore = QDir(state_).entryList(QDir::AllEntries | QDir::Hidden);
    QElapsedTimer since;
    since.start();
    const ProgramRun run = helper({"--launch"});
    EXPECT_LT(since.elapsed(), 6500);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(QDir(state_).entryList(QDir::AllEntries | QDir::Hidden), stateBefore);
    EXPECT_EQ(collector.terminate(), 0);
}

TEST_F(InstalledHelperTest, AnApplyWhileAnotherUpdaterHoldsTheStateGivesUpAfterTheWait) {
    QProcess holder;
    holder.start(ORV_UPDATE_PROBE, {"lock", state_});
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    QElapsedTimer since;
    since.start();
    const ProgramRun run = helper({"--apply", "op1"});
    const qint64 elapsed = since.elapsed();
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(10000));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "update-busy\n");
    EXPECT_GE(elapsed, 15000);
    EXPECT_LT(elapsed, 60000);
    // No rollback ran: it would have failed over the missing operation with its own error only
    // after taking the state, which the holder kept.
    EXPECT_FALSE(QFileInfo::exists(state_ + "/operation.json"));
}

// The collector the receipt names is still running: each try waits for it up to the limit, and
// the helper gives up once 15 s have passed, with nothing rolled back and nothing started.
TEST_F(InstalledHelperTest, AnApplyWhoseRecordedCollectorNeverExitsGivesUpAfterTheWait) {
    if (const QString why = roadUnavailable(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
    orv::test::UpdateServer server;
    ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
    const QString id = handOver(server);
    ASSERT_FALSE(HasFailure());

    // The configured collector is now one that records its starts and never quits.
    ASSERT_TRUE(QFile::remove(program_));
    ASSERT_TRUE(QFile::copy(ORV_STANDIN, program_));
    QFile never(program_ + ".exit");
    ASSERT_TRUE(never.open(QIODevice::WriteOnly));
    never.write("never");
    never.close();
    const QString record = root_ + "/standin-starts.txt";
    QProcessEnvironment environment = sandbox_.environment();
    environment.insert("ORV_STANDIN_RECORD", record);
    QProcess recorded;
    recorded.setProcessEnvironment(environment);
    recorded.start(program_, {"--headless", "--data-dir", data()});
    ASSERT_TRUE(recorded.waitForStarted(5000));
    ASSERT_TRUE(orv::test::waitUntil([&] { return QFileInfo(record).size() > 0; }, 10000));
    const auto identity = orv::updates::identifyProcess(static_cast<quint64>(recorded.processId()));
    ASSERT_TRUE(identity.ok());
    setOperation(orv::test::patched(
        operation(),
        {{"quiesce", QJsonObject{{"operationId", id},
                                 {"processes", QJsonArray{orv::updates::processIdentityJson(
                                                   identity.value())}}}}}));
    const QByteArray handedOver = operationBytes();

    AdoptedCollectors adopted;
    adopted.ignore(recorded.processId());
    QElapsedTimer since;
    since.start();
    const ProgramRun run = helper({"--apply", id});
    const qint64 elapsed = since.elapsed();
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "update-busy\n");
    EXPECT_GE(elapsed, 15000);
    // A second wait for the process would have taken 30 s.
    EXPECT_LT(elapsed, 28000);
    EXPECT_EQ(operationBytes(), handedOver);
    EXPECT_TRUE(workTrees().isEmpty()) << workTrees().join(' ').toStdString();
    EXPECT_EQ(recorded.state(), QProcess::Running);
    QFile starts(record);
    ASSERT_TRUE(starts.open(QIODevice::ReadOnly));
    EXPECT_EQ(starts.readAll().count("start "), 1);
    EXPECT_TRUE(adopted.list().isEmpty());
    recorded.kill();
    recorded.waitForFinished(5000);
}

// An operation the collector handed over to a helper that never ran: --recover settles it and
// starts nothing, a second --recover finds nothing to do, --launch starts the collector once,
// and --launch beside it only brings its settings forward.
TEST_F(InstalledHelperTest, RecoverSettlesWithoutACollectorAndLaunchStartsOne) {
    if (const QString why = roadUnavailable(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
    orv::test::UpdateServer server;
    ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
    const QString id = handOver(server);
    ASSERT_FALSE(HasFailure());
    AdoptedCollectors adopted;

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const QByteArray before = operationBytes();
        const qint64 modified = operationModified();
        const ProgramRun recovered = helper({"--recover"});
        EXPECT_EQ(recovered.exitCode, 0) << recovered.err.toStdString();
        EXPECT_EQ(recovered.out, "");
        EXPECT_EQ(recovered.err, "");
        const QJsonObject settled = operation();
        EXPECT_EQ(settled.value("id"), id);
        EXPECT_EQ(settled.value("phase"), "failed");
        EXPECT_EQ(settled.value("helperPhase"), "old-pair-intact");
        if (round == 1) {
            EXPECT_EQ(operationBytes(), before);
            EXPECT_EQ(operationModified(), modified);
        }
        EXPECT_TRUE(adopted.list().isEmpty());
    }

    const ProgramRun launched = helper({"--launch"});
    EXPECT_EQ(launched.exitCode, 0) << launched.err.toStdString();
    EXPECT_EQ(launched.out, "");
    EXPECT_EQ(launched.err, "");
    ASSERT_TRUE(
        orv::test::waitUntil([&] { return request("updates.status").contains("result"); }, 30000));
    const QList<qint64> first = adopted.list();
    ASSERT_EQ(first.size(), 1);

    const QByteArray before = operationBytes();
    const qint64 modified = operationModified();
    QElapsedTimer since;
    since.start();
    const ProgramRun again = helper({"--launch"});
    EXPECT_LT(since.elapsed(), 6500);
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(operationBytes(), before);
    EXPECT_EQ(operationModified(), modified);
    EXPECT_EQ(adopted.list(), first);
    adopted.end(first.first());
}

}  // namespace
