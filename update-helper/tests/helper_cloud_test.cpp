// The cloud-directed road through the real programs: an enrolled collector follows the cloud's
// target to the hand-over, and the helper asks the cloud again before anything is renamed.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <tuple>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include "core/tests/json_helpers.h"
#include "tests/support/fake_cloud.h"
#include "update-helper/tests/helper_release_fixture.h"
#include "updates/cloud-follow/registration_binding.h"

namespace {

using orv::test::compact;
using orv::test::ProgramRun;
using orv::test::RunningCollector;
using orv::test::waitUntil;

const QString kCheckIn = "POST /api/collectors/check";
const QString kUpdateTarget = "POST /api/collectors/update-target";

// Build A installed beside the fake cloud, which it enrols with; B and C released for its agent.
class HelperCloudTest : public orv::test::HelperReleaseTest {
protected:
    void SetUp() override {
        HelperReleaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        cloud_ = std::make_unique<orv::test::FakeCloud>();
        ASSERT_TRUE(cloud_->error().isEmpty()) << cloud_->error().toStdString();
        ASSERT_NO_FATAL_FAILURE(releaseForCloud());
    }

    // Cloud-directed updates need releases for the current updater agent: build B, and C, B's
    // program under a version between A's and B's, which is refused before it could run.
    void releaseForCloud() {
        server_->reset();
        QJsonArray releases;
        const QString commitC = QString::fromLatin1(
            QCryptographicHash::hash("cloud-c", QCryptographicHash::Sha1).toHex());
        for (const auto& [id, version, commit] :
             {std::tuple(QString("r-c"), kVersionC, commitC),
              std::tuple(QString("r-b"), nextBuild_.value("version").toString(),
                         nextBuild_.value("sourceCommit").toString())}) {
            const orv::test::UpdateServer::Artifact artifact =
                server_->addArtifactFile(pack(buildB_, version, commit, "release-" + id));
            const QJsonObject record = orv::test::peerRelease(
                {{"id", id},
                 {"version", version},
                 {"sequence", nextBuild_.value("sequence")},
                 {"sourceCommit", commit},
                 {"channel", "stable"},
                 {"sha256", artifact.sha256},
                 {"size", artifact.size},
                 {"minAgentVersion", "1.1.0"},
                 {"publisherPolicy", QJsonObject{{"mode", "qualified"}, {"identity", pin_}}}});
            ASSERT_FALSE(record.isEmpty());
            releases.append(record);
        }
        serveCatalog(*server_, keys_[0], releases);
    }

    static inline const QString kVersionC = "0.9.0";

    // The running collector enrolled for one printer; answers the registration's binding.
    QJsonObject enroll() const {
        EXPECT_TRUE(
            request("printers.save",
                    {{"generation", 0},
                     {"config", QJsonObject{{"id", "p1"},
                                            {"name", "Front desk"},
                                            {"host", "127.0.0.1"},
                                            {"port", 9},
                                            {"version", "2c"}}},
                     {"credentials", QJsonObject{{"version", "2c"}, {"community", "public"}}}})
                .contains("result"));
        EXPECT_TRUE(request("cloud.login", {{"generation", 0},
                                            {"serverUrl", cloud_->url().toString()},
                                            {"username", "u"},
                                            {"password", "p"}})
                        .contains("result"));
        const QJsonObject enrolled = request(
            "cloud.enroll",
            {{"generation", 0},
             {"customerId", "c1"},
             {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "p1"}, {"printerId", "s1"}}}}});
        EXPECT_TRUE(enrolled.contains("result")) << compact(enrolled).toStdString();
        const QJsonObject binding = orv::updates::currentCloudBinding(data());
        EXPECT_EQ(binding.size(), 6);
        return binding;
    }

    // The cloud's update target for the registration, issued now, valid for two minutes.
    QJsonObject target(const QJsonObject& binding, const QString& version) const {
        const qint64 issued = QDateTime::currentMSecsSinceEpoch();
        return {{"schema", 1},
                {"serverId", binding["serverId"]},
                {"collectorId", binding["collectorId"]},
                {"installationId", binding["installationId"]},
                {"keyId", binding["keyId"]},
                {"version", version},
                {"revision", nextBuild_.value("sourceCommit")},
                {"channel", "stable"},
                {"issuedAt", issued},
                {"expiresAt", issued + 120000}};
    }

    // The check-ins name the target from now on; the update-target asks answer it `times`
    // times, then `later` (the same target when empty).
    void nameTarget(const QJsonObject& named, int times = -1, const QJsonObject& later = {}) {
        cloud_->unscript(kCheckIn);
        cloud_->unscript(kUpdateTarget);
        const QJsonObject schedule{{"start", "00:00"}, {"end", "23:59"}, {"timezone", "UTC"}};
        cloud_->script(
            kCheckIn,
            {{"json", QJsonObject{{"status", "active"},
                                  {"configuration", QJsonObject{{"schedule", schedule},
                                                                {"updateTarget", named}}}}}});
        cloud_->script(kUpdateTarget, {{"json", QJsonObject{{"target", named}}}}, times);
        if (!later.isEmpty()) {
            cloud_->script(kUpdateTarget, {{"json", QJsonObject{{"target", later}}}});
        }
    }

    // A sync of the running collector, which meets the target the cloud names; one the
    // collector is running already is waited for.
    void sync() const {
        const QJsonObject synced = syncWhenFree(kStartMs);
        ASSERT_TRUE(synced.contains("result")) << compact(synced).toStdString();
    }

    // The operation, once it has ended and no helper applies it any more.
    QJsonObject helperEnded(const QString& id) const {
        const QStringList ends{"completed", "failed", "rolled-back", "recovery-required"};
        EXPECT_TRUE(waitUntil(
            [&] {
                const QJsonObject now = operation();
                return now.value("id") == id && ends.contains(now.value("phase").toString()) &&
                       applyingHelpers().isEmpty();
            },
            kApplyMs))
            << compact(operation()).toStdString();
        return operation();
    }

    // The helper processes applying an update.
    QList<pid_t> applyingHelpers() const {
        QList<pid_t> found;
        for (const pid_t pid : processesUnder(helper_ + "/orv-update-helper")) {
            if (readAll("/proc/" + QString::number(pid) + "/cmdline").contains("--apply")) {
                found.append(pid);
            }
        }
        return found;
    }

    ProgramRun helper(const QStringList& arguments) const {
        return runProgram(helper_ + "/orv-update-helper", arguments, sandbox_.environment());
    }

    std::unique_ptr<orv::test::FakeCloud> cloud_;
};

// The cloud names C until the helper asks before the swap, then B: the helper refuses C with the
// old pair intact; the collector, started again, follows B, whose approval replaces the refused
// operation, and B is installed.
TEST_F(HelperCloudTest, ARefusedTargetIsReplacedByTheNextApproval) {
    const QString versionB = nextBuild_.value("version").toString();
    QString refusedId;
    QJsonObject binding;
    {
        RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                                   sandbox_.environment(), program_);
        ASSERT_TRUE(collector.waitReady(kStartMs)) << collector.err().toStdString();
        binding = enroll();
        ASSERT_FALSE(HasFailure());
        // The collector's own ask before the hand-over still hears C.
        nameTarget(target(binding, kVersionC), 1, target(binding, versionB));
        ASSERT_NO_FATAL_FAILURE(sync());
        EXPECT_EQ(collector.waitForExit(kApplyMs), 0) << collector.err().toStdString();
        refusedId = operation().value("id").toString();
        ASSERT_FALSE(refusedId.isEmpty());
    }
    const QJsonObject refused = helperEnded(refusedId);
    EXPECT_EQ(refused.value("actor"), "cloud-follow-policy");
    EXPECT_EQ(refused.value("target").toObject().value("version"), kVersionC);
    EXPECT_EQ(refused.value("phase"), "failed") << compact(refused).toStdString();
    EXPECT_EQ(refused.value("helperPhase"), "old-pair-intact");
    EXPECT_EQ(refused.value("errorCode"), "cloud-target-unavailable");
    EXPECT_EQ(refused.value("cloudFollowRefused"), true);
    EXPECT_EQ(refused.value("refusalArchiveDurable"), true);
    const QString archive = state_ + "/refusal-" + refusedId + ".json";
    EXPECT_EQ(readJson(archive), refused);
    // Nothing of the installation was renamed.
    EXPECT_EQ(readAll(program_), readAll(buildA_));
    EXPECT_FALSE(QFileInfo::exists(root_ + "/app.hlu-" + refusedId + "-backup"));
    // The collector asked before the hand-over, the helper before the swap.
    EXPECT_GE(cloud_->requests(kUpdateTarget).size(), 2);

    // The helper started the collector again, still build A.
    const QJsonObject status = runningStatus();
    EXPECT_EQ(status.value("installed").toObject().value("version"), identity_.value("version"))
        << compact(status).toStdString();
    EXPECT_EQ(status.value("operation").toObject().value("id"), refusedId);

    nameTarget(target(binding, versionB));
    ASSERT_NO_FATAL_FAILURE(sync());
    // The started collector approves it and quits for its hand-over.
    ASSERT_TRUE(waitUntil(
        [&] {
            const QString id = operation().value("id").toString();
            return !id.isEmpty() && id != refusedId;
        },
        kStartMs))
        << compact(request("updates.status")).toStdString();
    const QString id = operation().value("id").toString();
    const QJsonObject installed = helperEnded(id);
    EXPECT_EQ(installed.value("actor"), "cloud-follow-policy");
    EXPECT_NE(installed.value("requestId"), refused.value("requestId"));
    EXPECT_EQ(installed.value("phase"), "completed") << compact(installed).toStdString();
    EXPECT_EQ(installed.value("target").toObject().value("version"), versionB);
    EXPECT_TRUE(installed.contains("cloudFollowAdmittedAtMs"));
    EXPECT_EQ(readAll(program_), readAll(buildB_));
    // The refusal's archive stays: nothing is deleted.
    EXPECT_TRUE(QFileInfo::exists(archive));
    EXPECT_EQ(runningStatus().value("installed").toObject().value("version"), versionB);
    ASSERT_NO_FATAL_FAILURE(stopCollector());
}

// The helper is killed while the new build's health run goes on: --recover restores the old
// pair with its own health run, prints nothing and starts nothing; --launch starts build A.
TEST_F(HelperCloudTest, AnAdmittedUpdateWhoseHelperDiesInTheHealthRunIsRecovered) {
    pid_t applying = 0;
    {
        RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                                   sandbox_.environment(), program_);
        ASSERT_TRUE(collector.waitReady(kStartMs)) << collector.err().toStdString();
        const QJsonObject binding = enroll();
        ASSERT_FALSE(HasFailure());
        nameTarget(target(binding, nextBuild_.value("version").toString()));
        ASSERT_NO_FATAL_FAILURE(sync());
        EXPECT_EQ(collector.waitForExit(kApplyMs), 0) << collector.err().toStdString();
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            const QList<pid_t> found = applyingHelpers();
            applying = found.size() == 1 ? found.first() : 0;
            return applying != 0;
        },
        kStartMs));
    // Held still, with the health child it recorded, as soon as that record is durable; then
    // the helper is killed and the child left to end by itself.
    const QStringList inHealthRun{"health-process-recorded", "health-permitted"};
    QElapsedTimer since;
    since.start();
    QJsonObject interrupted;
    for (;;) {
        interrupted = operation();
        if (inHealthRun.contains(interrupted.value("helperPhase").toString())) break;
        ASSERT_TRUE(QFileInfo::exists("/proc/" + QString::number(applying)))
            << compact(interrupted).toStdString();
        ASSERT_LT(since.elapsed(), kApplyMs);
        QThread::usleep(200);
    }
    const auto child =
        static_cast<pid_t>(interrupted.value("healthProcess").toObject().value("pid").toInteger());
    ASSERT_EQ(::kill(applying, SIGSTOP), 0);
    ::kill(child, SIGSTOP);
    interrupted = operation();
    const QString id = interrupted.value("id").toString();
    EXPECT_EQ(interrupted.value("phase"), "health-check");
    EXPECT_TRUE(inHealthRun.contains(interrupted.value("helperPhase").toString()))
        << compact(interrupted).toStdString();
    EXPECT_TRUE(interrupted.contains("cloudFollowAdmittedAtMs"));
    ASSERT_EQ(::kill(applying, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists("/proc/" + QString::number(applying)); },
                          kStartMs));
    ::kill(child, SIGCONT);
    // The health child ends without the helper that started it.
    ASSERT_TRUE(waitUntil([&] { return processesUnder(root_ + "/app").isEmpty(); }, kApplyMs));

    const ProgramRun recovered = helper({"--recover"});
    EXPECT_EQ(recovered.exitCode, 0) << recovered.err.toStdString();
    EXPECT_EQ(recovered.out, "");
    EXPECT_EQ(recovered.err, "");
    EXPECT_TRUE(processesUnder(root_ + "/app").isEmpty());
    const QJsonObject rolledBack = operation();
    EXPECT_EQ(rolledBack.value("id"), id);
    EXPECT_EQ(rolledBack.value("phase"), "rolled-back") << compact(rolledBack).toStdString();
    EXPECT_EQ(rolledBack.value("helperPhase"), "rolled-back");
    EXPECT_EQ(rolledBack.value("rollbackHealth"), true);
    EXPECT_EQ(rolledBack.value("writesResumed"), false);
    EXPECT_EQ(readAll(program_), readAll(buildA_));
    EXPECT_EQ(readAll(root_ + "/app.hlu-" + id + "-failed/orv-collector"), readAll(buildB_));

    const ProgramRun launched = helper({"--launch"});
    EXPECT_EQ(launched.exitCode, 0) << launched.err.toStdString();
    EXPECT_EQ(launched.out, "");
    EXPECT_EQ(launched.err, "");
    EXPECT_EQ(runningStatus().value("installed").toObject().value("version"),
              identity_.value("version"));
    ASSERT_NO_FATAL_FAILURE(stopCollector());
}

}  // namespace
