// orv-update-helper as the collector, the launcher and the bootstrap start it: a copy in the
// installation's helper directory, beside the record it reads.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include "tests/support/collector_process.h"
#include "tests/support/installed_collector_fixture.h"

namespace {

using orv::test::CollectorSandbox;
using orv::test::ProgramRun;
using orv::test::RunningCollector;

// A key of no one: the record's trust must only be well-formed here.
constexpr char kTrustKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAtXjuvb3/hVGXCbqjo2A3RRzdcSDTaNFRdb1pBJUGzXE=\n"
    "-----END PUBLIC KEY-----\n";

bool copyHelper(const QString& directory) {
    const QString copy = directory + "/orv-update-helper";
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

}  // namespace
