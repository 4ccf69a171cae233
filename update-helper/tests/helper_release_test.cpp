// The update road through the real programs: the collector hands over and the helper applies,
// health-checks, rolls back and restarts the collector.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include "update-helper/tests/helper_release_fixture.h"

namespace {

using orv::test::HelperReleaseTest;
using orv::test::ProgramRun;
using orv::test::RunningCollector;

TEST_F(HelperReleaseTest, NextBuildIsInstalledAndARejectedOneRolledBack) {
    {
        RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                                   sandbox_.environment(), program_);
        ASSERT_TRUE(collector.waitReady(kStartMs)) << collector.err().toStdString();
        const QJsonObject status = request("updates.status")["result"].toObject();
        EXPECT_EQ(status["installed"].toObject()["agentVersion"], "1.1.0")
            << orv::test::compact(status).toStdString();
        EXPECT_EQ(collector.terminate(), 0);
    }

    QString id;
    const QJsonObject installed = updateTo(releaseB(), id);
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(installed.value("phase"), "completed") << orv::test::compact(installed).toStdString();
    EXPECT_EQ(installed.value("helperPhase"), "completed");
    const QJsonObject target = installed.value("target").toObject();
    EXPECT_EQ(target.value("version"), nextBuild_.value("version"));
    const QJsonObject state = readJson(state_ + "/state.json");
    EXPECT_EQ(state.value("helperInstalled"), target);
    EXPECT_EQ(state.value("helperInstalledChannel"),
              QJsonObject({{"installed", target}, {"channel", "stable"}}));
    const QString app = root_ + "/app";
    EXPECT_EQ(readAll(app + "/orv-collector"), readAll(buildB_));
    EXPECT_EQ(readAll(app + ".hlu-" + id + "-backup/orv-collector"), readAll(buildA_));
    EXPECT_TRUE(QFileInfo(data() + ".hlu-" + id + "-backup").isDir());
    EXPECT_EQ(linksOf(data() + "/collector.lock"), 1u);
    EXPECT_TRUE(QDir(root_).entryList({".orv-update-lock-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
    // The helper started the new build with its settings.
    EXPECT_EQ(runningStatus().value("installed").toObject().value("version"),
              nextBuild_.value("version"));
    ASSERT_NO_FATAL_FAILURE(stopCollector());

    // A newer release whose archive holds build A: its health run reports the wrong build.
    const QString version = nextBuild_.value("version").toString().section('.', 0, 0) + ".1.0";
    const QString commit =
        QString::fromLatin1(QCryptographicHash::hash("rejected", QCryptographicHash::Sha1).toHex());
    const Published rejected = release(pack(buildA_, version, commit, "release-c"), "r-c", version,
                                       nextBuild_.value("sequence").toInteger() + 1, commit);
    QString rejectedId;
    const QJsonObject rolledBack = updateTo(rejected, rejectedId);
    ASSERT_FALSE(rejectedId.isEmpty());
    EXPECT_NE(rejectedId, id);
    EXPECT_EQ(rolledBack.value("phase"), "rolled-back")
        << orv::test::compact(rolledBack).toStdString();
    EXPECT_EQ(rolledBack.value("helperPhase"), "rolled-back");
    EXPECT_EQ(rolledBack.value("errorCode"), "health-failed");
    EXPECT_EQ(rolledBack.value("rollbackHealth"), true);
    EXPECT_EQ(rolledBack.value("writesResumed"), false);
    EXPECT_EQ(readAll(app + "/orv-collector"), readAll(buildB_));
    EXPECT_EQ(readAll(app + ".hlu-" + rejectedId + "-failed/orv-collector"), readAll(buildA_));
    EXPECT_EQ(runningStatus().value("installed").toObject().value("version"),
              nextBuild_.value("version"));
    ASSERT_NO_FATAL_FAILURE(stopCollector());
}

// The staged artifact spoiled after the hand-over: nothing was renamed yet, so the rollback
// settles the old pair as intact and the collector, which quit for the update, runs again.
class FailedApplyTest : public HelperReleaseTest {
protected:
    // Hands build B over to a recording stand-in, spoils the staged artifact and puts the real
    // helper in place for the test to run; the operation's id.
    QString handOverSpoiled() {
        published_ = releaseB();
        const QString id = handOverToStandIn(published_);
        if (id.isEmpty()) return {};
        EXPECT_EQ(helperRun(), (QStringList{helper_, "--apply", id}));
        const QString artifact = state_ + "/staging/artifact.part";
        EXPECT_TRUE(QFile::resize(artifact, QFileInfo(artifact).size() / 2));
        putRealHelperBack();
        return id;
    }

    ProgramRun helper(const QStringList& arguments) const {
        return runProgram(helper_ + "/orv-update-helper", arguments, sandbox_.environment());
    }

    // The old pair recorded as intact, build A in place and running again.
    void expectOldPairRunning(const QString& id) const {
        const QJsonObject settled = operation();
        EXPECT_EQ(settled.value("id"), id);
        EXPECT_EQ(settled.value("phase"), "failed") << orv::test::compact(settled).toStdString();
        EXPECT_EQ(settled.value("helperPhase"), "old-pair-intact");
        EXPECT_EQ(settled.value("writesResumed"), false);
        EXPECT_EQ(readAll(root_ + "/app/orv-collector"), readAll(buildA_));
        EXPECT_EQ(runningStatus().value("installed").toObject().value("version"),
                  identity_.value("version"));
    }

    Published published_;
};

TEST_F(FailedApplyTest, TheHelperFailsAndStillRestartsTheCollector) {
    const QString id = handOverSpoiled();
    ASSERT_FALSE(id.isEmpty());
    ASSERT_FALSE(HasFailure());
    const ProgramRun failed = helper({"--apply", id});
    EXPECT_EQ(failed.exitCode, 2);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "verification-failed\n");
    expectOldPairRunning(id);
    ASSERT_NO_FATAL_FAILURE(stopCollector());

    // Over a settled operation --recover has nothing to do and starts nothing; --launch starts
    // the collector.
    const QByteArray before = readAll(state_ + "/operation.json");
    const ProgramRun recovered = helper({"--recover"});
    EXPECT_EQ(recovered.exitCode, 0) << recovered.err.toStdString();
    EXPECT_EQ(recovered.out, "");
    EXPECT_EQ(recovered.err, "");
    EXPECT_TRUE(processesUnder(root_ + "/app").isEmpty());
    EXPECT_EQ(readAll(state_ + "/operation.json"), before);
    const ProgramRun launched = helper({"--launch"});
    EXPECT_EQ(launched.exitCode, 0) << launched.err.toStdString();
    EXPECT_EQ(launched.out, "");
    EXPECT_EQ(launched.err, "");
    EXPECT_EQ(runningStatus().value("installed").toObject().value("version"),
              identity_.value("version"));
    ASSERT_NO_FATAL_FAILURE(stopCollector());
}

// The helper keeps the standard streams of the collector that started it, which quits at once:
// that nobody reads them any more must not keep the collector from running again.
TEST_F(FailedApplyTest, TheCollectorRunsAgainWhenNobodyReadsTheHelper) {
    const QString id = handOverSpoiled();
    ASSERT_FALSE(id.isEmpty());
    ASSERT_FALSE(HasFailure());
    const ProgramRun failed = runProgram(
        "/bin/sh", {"-c", "\"$0\" --apply \"$1\" 2>&1 | true", helper_ + "/orv-update-helper", id},
        sandbox_.environment());
    EXPECT_TRUE(failed.finished);
    expectOldPairRunning(id);
    ASSERT_NO_FATAL_FAILURE(stopCollector());
}

// An apply that failed with the old pair intact has ended: the next approval replaces it, and
// that update goes through.
TEST_F(FailedApplyTest, TheNextApprovalIsInstalled) {
    const QString id = handOverSpoiled();
    ASSERT_FALSE(id.isEmpty());
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(helper({"--apply", id}).err, "verification-failed\n");
    expectOldPairRunning(id);

    // The collector the helper started approves the same release again and quits for it.
    const QString again = approve(published_, "q-again");
    ASSERT_FALSE(again.isEmpty());
    EXPECT_NE(again, id);
    const QString helperProgram = helper_ + "/orv-update-helper";
    QJsonObject installed;
    EXPECT_TRUE(orv::test::waitUntil(
        [&] {
            installed = operation();
            const QString phase = installed.value("phase").toString();
            return installed.value("id") == again && phase != "approved" &&
                   phase != "downloading" && phase != "verifying" && phase != "ready" &&
                   phase != "quiescing" && processesUnder(helperProgram).isEmpty();
        },
        kApplyMs))
        << orv::test::compact(installed).toStdString();
    EXPECT_EQ(installed.value("phase"), "completed") << orv::test::compact(installed).toStdString();
    EXPECT_EQ(readAll(root_ + "/app/orv-collector"), readAll(buildB_));
    EXPECT_EQ(runningStatus().value("installed").toObject().value("version"),
              nextBuild_.value("version"));
    ASSERT_NO_FATAL_FAILURE(stopCollector());
}

}  // namespace
