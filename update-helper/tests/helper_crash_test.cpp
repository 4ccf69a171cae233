// Installations that a kill or a planted entry left between two steps of an update, brought back
// by the real helper when the user opens the settings through the real launcher.
#include <gtest/gtest.h>

#include "update-helper/tests/helper_crash_fixture.h"

namespace {

using orv::test::compact;
using orv::test::HelperCrashTest;
using orv::test::ProgramRun;
using orv::test::RunningCollector;
using orv::test::StateCommit;
using orv::test::waitUntil;

class CrashTest : public HelperCrashTest {
protected:
    ProgramRun helper(const QStringList& arguments) const {
        return runProgram(helper_ + "/orv-update-helper", arguments, sandbox_.environment());
    }

    // The state-file commits of a whole apply from the hand-over kept as "handed-over", which
    // ends with the new build running; it is stopped again.
    QList<StateCommit> commitsOfWholeApply(const QString& id) {
        const QString trace = root_ + "/whole.trace";
        const ProgramRun applied =
            traced(trace, std::nullopt, helper_ + "/orv-update-helper", {"--apply", id});
        EXPECT_EQ(applied.exitCode, 0) << applied.err.toStdString();
        EXPECT_EQ(operation().value("phase"), "completed");
        // The helper started the new build; it goes once it answers.
        EXPECT_EQ(runningStatus().value("installed").toObject().value("version"),
                  nextBuild_.value("version"));
        stopCollector();
        return commitsIn(trace);
    }
};

// Killed after the new build passed its health run, the helper leaves the profile's
// collector.lock with its hand-over name; the recovery that records the installation must take
// it off before it starts the new build.
TEST_F(CrashTest, AKillAfterThePassedHealthRunEndsWithTheNewBuild) {
    const QString id = handOver(releaseB());
    ASSERT_FALSE(id.isEmpty());
    ASSERT_FALSE(HasFailure());
    const QStringList rows = profileRows(data());
    ASSERT_NO_FATAL_FAILURE(keep("handed-over"));
    const QList<StateCommit> commits = commitsOfWholeApply(id);
    ASSERT_FALSE(commits.isEmpty());

    ASSERT_NO_FATAL_FAILURE(restore("handed-over"));
    const QString trace = root_ + "/stop.trace";
    traced(trace, commits.last(), helper_ + "/orv-update-helper", {"--apply", id});
    ASSERT_TRUE(killedAt(trace, commits.last()));
    EXPECT_EQ(operation().value("helperPhase"), "health-passed");
    EXPECT_EQ(linksOf(data() + "/collector.lock"), 2u);

    const ProgramRun launched = launch();
    EXPECT_EQ(launched.exitCode, 0);
    EXPECT_TRUE(expectOneEnd(id, rows));
}

// The collector records "quiescing" and then, once it has stopped, its quiesce receipt; killed in
// between it hands nothing over, and the recovery finds no process to wait for. Nothing was
// touched: once no collector holds the profile, the old pair is intact.
TEST_F(CrashTest, ACollectorKilledBeforeItsReceiptLeavesTheOldPairIntact) {
    // The download stops at a gate after its first byte; once it goes on the server answers
    // nothing more, so the collector's check before the hand-over fails and the operation waits
    // in "ready".
    const Published published = releaseB();
    server_->script(published.artifact.path,
                    {{"hold", QJsonObject{{"gate", "body"}, {"after", 1}}}});
    {
        RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                                   sandbox_.environment(), program_);
        ASSERT_TRUE(collector.waitReady(kStartMs)) << collector.err().toStdString();
        ASSERT_FALSE(approve(published).isEmpty());
        ASSERT_TRUE(waitUntil(
            [&] {
                const QJsonObject status = request("updates.status").value("result").toObject();
                return status.value("progress").toObject().value("received").toInteger() > 0;
            },
            kStartMs));
        server_->reset();
        ASSERT_TRUE(waitUntil([&] { return operation().value("phase") == "ready"; }, kApplyMs))
            << compact(operation()).toStdString();
        EXPECT_EQ(collector.terminate(), 0);
    }
    ASSERT_FALSE(HasFailure());
    serveMetadata(*server_);
    const QString id = operation().value("id").toString();
    ASSERT_NO_FATAL_FAILURE(keep("ready"));

    // Started again, the collector hands the operation over (to a recording stand-in here): its
    // last commit is the receipt.
    writeStubHelper();
    const QString whole = root_ + "/whole.trace";
    const ProgramRun handedOver =
        traced(whole, std::nullopt, program_, {"--headless", "--data-dir", data()});
    EXPECT_EQ(handedOver.exitCode, 0) << handedOver.err.toStdString();
    EXPECT_EQ(helperRun(), (QStringList{helper_, "--apply", id}));
    ASSERT_EQ(operation().value("quiesce").toObject().value("operationId"), id);
    const QList<StateCommit> commits = commitsIn(whole);
    ASSERT_FALSE(commits.isEmpty());
    ASSERT_EQ(commits.last().file, "operation.json");

    ASSERT_NO_FATAL_FAILURE(restore("ready"));
    ASSERT_TRUE(QFile::remove(root_ + "/helper-run.txt"));
    const QString trace = root_ + "/stop.trace";
    traced(trace, commits.last(), program_, {"--headless", "--data-dir", data()});
    ASSERT_TRUE(killedAt(trace, commits.last()));
    const QJsonObject stopped = operation();
    EXPECT_EQ(stopped.value("phase"), "quiescing");
    EXPECT_FALSE(stopped.contains("quiesce"));
    EXPECT_TRUE(helperRun().isEmpty());

    putRealHelperBack();
    const QStringList rows = profileRows(data());
    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE(launch);
        const ProgramRun launched = this->launch();
        EXPECT_EQ(launched.exitCode, 0) << compact(operation()).toStdString();
        EXPECT_FALSE(expectOneEnd(id, rows));
        EXPECT_EQ(operation().value("phase"), "failed");
        EXPECT_EQ(operation().value("writesResumed"), false);
    }
}

// Whatever was put at the application's backup path before the swap (the swap then fails, as its
// target is taken), the application was never renamed and still is the tree the helper sealed:
// the recovery settles the old pair as intact instead of restoring from what is no backup, and
// leaves what it found where it was.
TEST_F(CrashTest, AnEntryAtTheBackupPathIsNoBackup) {
    const QString id = handOver(releaseB());
    ASSERT_FALSE(id.isEmpty());
    ASSERT_FALSE(HasFailure());
    const QStringList rows = profileRows(data());
    ASSERT_NO_FATAL_FAILURE(keep("handed-over"));
    const QString app = root_ + "/app.hlu-" + id;
    const QString profile = data() + ".hlu-" + id;
    struct Case {
        const char* name;
        QStringList directories;
        QStringList files;
    };
    const Case cases[] = {
        {"an empty directory", {app + "-backup"}, {}},
        {"a file", {}, {app + "-backup"}},
        {"with both restore paths taken",
         {app + "-backup", app + "-restore", profile + "-restore"},
         {}},
        {"with the profile's failed path taken", {app + "-backup", profile + "-failed"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(restore("handed-over"));
        for (const QString& directory : c.directories) {
            ASSERT_TRUE(QDir().mkdir(directory));
            ASSERT_TRUE(QFile::setPermissions(
                directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        for (const QString& file : c.files) ASSERT_TRUE(writeFile(file, "planted", false));

        // The apply fails at the swap; the collector that quit for it runs again.
        const ProgramRun applied = helper({"--apply", id});
        EXPECT_EQ(applied.exitCode, 2);
        EXPECT_FALSE(expectOneEnd(id, rows));
        const QJsonObject settled = operation();
        EXPECT_EQ(settled.value("phase"), "failed") << compact(settled).toStdString();
        EXPECT_EQ(settled.value("applyStarted"), true);

        const ProgramRun launched = launch();
        EXPECT_EQ(launched.exitCode, 0);
        EXPECT_FALSE(expectOneEnd(id, rows));
        for (const QString& directory : c.directories) {
            EXPECT_TRUE(QDir(directory).isEmpty()) << qPrintable(directory);
        }
        for (const QString& file : c.files) EXPECT_EQ(readAll(file), "planted");
    }
}

}  // namespace
