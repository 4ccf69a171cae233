/*
 * Applies operations to an installation on disk and checks both what each run reports and what it
 * leaves behind. A run answers with one JSON line, from which small helpers take the error and the
 * phases heard; snapshot() shows whether a refused run changed anything. ApplyTest works with a
 * shell-script collector that fails its health run, so it covers refusals and the way back.
 * RealApplyTest installs the real collector to reach a completed apply.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include "core/tests/json_helpers.h"
#include "update-helper/tests/helper_installation_fixture.h"
#include "updates/cloud-follow/cloud_follow_request.h"
#include "updates/cloud-follow/registration_binding.h"

namespace {

using orv::test::patched;
using orv::test::ProbeRun;

const char kFailed[] = "Local update operation failed";
// The space an apply of the fixture's release needs beyond its two copies.
constexpr qint64 kReserve = 16777216;

QJsonObject lineOf(const ProbeRun& run) { return QJsonDocument::fromJson(run.line).object(); }
// A run without an error gives an empty object, which equals none of the expected errors.
QJsonObject errorOf(const ProbeRun& run) { return lineOf(run).value("error").toObject(); }
// The durable phases the run's hook heard, whether it failed or not.
QJsonArray phasesOf(const ProbeRun& run) {
    // A successful run nests its phases under "result", a failed one has them at the top level. If
    // there are none, the array is empty.
    const QJsonObject line = lineOf(run);
    return (line.contains("result") ? line.value("result").toObject() : line)
        .value("phases")
        .toArray();
}

// lstat looks at the path itself and does not follow a link. A missing path counts 0, so it cannot
// pass for a file with one link.
nlink_t linksOf(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) return 0;
    return status.st_nlink;
}

class ApplyTest : public orv::test::HelperInstallationTest {
protected:
    // Every entry below the root, a file with its bytes and modification time; the lock file,
    // which each run makes, left out.
    std::map<QString, std::pair<QByteArray, qint64>> snapshot() const {
        // The map is ordered by path, so two snapshots compare equal whatever order the iterator
        // went in. Directories get empty bytes and time 0: making the lock file changes its
        // directory's modification time, which would otherwise show up as a difference.
        std::map<QString, std::pair<QByteArray, qint64>> entries;
        QDirIterator it(root_, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString entry = it.next();
            if (entry.endsWith("/updater.lock")) continue;
            const QFileInfo info(entry);
            entries[entry] =
                info.isFile() ? std::pair(readAll(entry), info.lastModified().toMSecsSinceEpoch())
                              : std::pair(QByteArray(), qint64(0));
        }
        return entries;
    }

    ProbeRun apply(const QStringList& options = {}, const QString& id = "op-1") const {
        return installer({"apply=" + id}, options);
    }

    qint64 releaseSize() const { return release_.value("size").toInteger(); }
};

// Each case breaks one condition of a fresh hand-over: a helper phase is already recorded, the id
// asked for is not the recorded one, or the phase is not the one the hand-over left.
TEST_F(ApplyTest, AnOperationNotFreshFromTheHandOverIsNeverApplied) {
    const QJsonObject handedOver = operation();
    const QList<std::pair<QJsonObject, QString>> cases{
        {patched(handedOver, {{"helperPhase", "prepared"}}), "op-1"},
        {handedOver, "op-2"},
        {patched(handedOver, {{"phase", "ready"}}), "op-1"},
    };
    for (const auto& [record, id] : cases) {
        SCOPED_TRACE(QJsonDocument(record).toJson(QJsonDocument::Compact).toStdString());
        setOperation(record);
        // Taken after setOperation, so that writing the case's own record does not count as a
        // change.
        const auto before = snapshot();
        const ProbeRun run = apply({}, id);
        EXPECT_EQ(errorOf(run),
                  QJsonObject({{"code", "recovery-required"},
                               {"message", "An existing operation must be recovered first"}}));
        EXPECT_EQ(phasesOf(run), QJsonArray());
        EXPECT_TRUE(snapshot() == before);
    }
}

TEST_F(ApplyTest, TheApplicationVolumeMustHoldMoreThanTwoCopiesAndTheReserve) {
    // The limit itself is not enough. For a release of 1000 bytes it is 2000 + 16777216 =
    // 16779216: that much free space is refused, and 16779217 is accepted.
    const qint64 exact = 2 * releaseSize() + kReserve;
    const ProbeRun tight = apply({"--free-space", QString::number(exact)});
    EXPECT_EQ(errorOf(tight),
              QJsonObject({{"code", "install-failed"},
                           {"message", "Insufficient staging space; recovery copies retained"}}));
    EXPECT_EQ(phasesOf(tight), QJsonArray());
    EXPECT_FALSE(QFileInfo::exists(path("app.hlu-op-1-candidate")));
    // The refusal recorded no helper phase, so the operation still counts as fresh and the second
    // apply below can use the same id.
    EXPECT_EQ(operation().value("helperPhase"), QJsonValue::Undefined);

    // One byte more: the candidate is extracted and the apply goes on. The shell-script
    // collector of this installation then fails its health run.
    const ProbeRun roomy = apply({"--free-space", QString::number(exact + 1)});
    ASSERT_FALSE(phasesOf(roomy).isEmpty()) << roomy.line.toStdString();
    EXPECT_EQ(phasesOf(roomy).first(), "prepared");
}

TEST_F(ApplyTest, AFailedHealthRunRestoresTheOldPairBeforeTheRollbackCheck) {
    const QByteArray oldCollector = readAll(path("app/orv-collector"));
    const ProbeRun run = apply();
    const QJsonArray phases = phasesOf(run);
    // The first six phases lead up to the health run and are compared exactly. Those after them
    // belong to the restore and the rollback check and are left open, so only a minimum is asked
    // for.
    ASSERT_GE(phases.size(), 6) << run.line.toStdString();
    EXPECT_EQ(phases.toVariantList().mid(0, 6),
              QJsonArray({"prepared", "snapshot-ready", "before-app-rename", "app-backed-up",
                          "candidate-active", "before-health"})
                  .toVariantList());
    const QJsonObject recorded = operation();
    // The code of the first failure must still stand in the record after the restore has written
    // its own phases.
    EXPECT_EQ(recorded.value("errorCode"), "health-failed");
    EXPECT_EQ(recorded.value("applyStarted"), true);
    EXPECT_EQ(recorded.value("backupReference"), "op-1");
    // The old program is back byte for byte, while the build that was swapped in stays beside it
    // under the "-failed" name.
    EXPECT_EQ(readAll(path("app/orv-collector")), oldCollector);
    EXPECT_TRUE(QFileInfo::exists(path("app.hlu-op-1-failed")));
}

TEST_F(ApplyTest, ACloudDirectedOperationWithoutTheCloudsGuardIsRefusedUntouched) {
    // The ids here must match those in the target below, so that the two describe the same
    // registration.
    const QJsonObject binding{{"installationId", "3f0c2a4e-0d6b-4d1e-9a51-2f3e4d5c6b7a"},
                              {"serverUrl", "https://cloud.example.test"},
                              {"serverId", "srv-1"},
                              {"collectorId", "col-1"},
                              {"keyId", "key-1"},
                              {"credentialRef", "cloud/registration"}};
    // The target was issued 1 second before the test's time and expires 119 seconds after it, a
    // window of 120 seconds that is still open.
    const QJsonObject target{{"schema", 1},
                             {"serverId", "srv-1"},
                             {"collectorId", "col-1"},
                             {"installationId", "3f0c2a4e-0d6b-4d1e-9a51-2f3e4d5c6b7a"},
                             {"keyId", "key-1"},
                             {"version", release_.value("version")},
                             {"revision", release_.value("sourceCommit")},
                             {"channel", release_.value("channel")},
                             {"issuedAt", kNow - 1000},
                             {"expiresAt", kNow + 119000}};
    // The request id and the generation are computed by the program's own functions from these
    // same objects, which leaves the absent guard as the reason for the refusal.
    setOperation(patched(
        operation(), {{"actor", "cloud-follow-policy"},
                      {"requestId", orv::updates::cloudFollowRequestId(target, binding, release_)},
                      {"cloudFollow", QJsonObject{{"target", target},
                                                  {"binding", binding},
                                                  {"registrationGeneration",
                                                   orv::updates::bindingFingerprint(binding)}}}}));
    const auto before = snapshot();
    const ProbeRun run = apply({"--no-guard"});
    EXPECT_EQ(errorOf(run),
              QJsonObject({{"code", "cloud-target-unavailable"}, {"message", kFailed}}))
        << run.line.toStdString();
    EXPECT_EQ(phasesOf(run), QJsonArray());
    // The refusal shows only in the answer: the stored operation is compared too, and it has not
    // been turned into a failed one.
    EXPECT_TRUE(snapshot() == before);
}

// The real collector installed, and its own build released as the update.
class RealApplyTest : public ApplyTest {
protected:
    // Set in the constructor because that runs before the test framework calls SetUp.
    RealApplyTest() { realCollector_ = true; }
};

TEST_F(RealApplyTest, AnApplyThatPassesItsHealthRunIsRecordedAsInstalled) {
    const ProbeRun run = apply();
    ASSERT_TRUE(lineOf(run).contains("result")) << run.line.toStdString();
    // The whole order is fixed here. "health-permitted" comes from restrictedHealth once the
    // permission is written, and "health-passed" is the checkpoint from which reconcile can finish
    // a killed run by recording the install.
    EXPECT_EQ(phasesOf(run).toVariantList(),
              QJsonArray({"prepared", "snapshot-ready", "before-app-rename", "app-backed-up",
                          "candidate-active", "before-health", "health-process-recorded",
                          "health-permitted", "health-passed", "completed"})
                  .toVariantList());
    const QJsonObject recorded = operation();
    // The record the run returns must be the one on disk, so the checks below hold for both.
    EXPECT_EQ(lineOf(run).value("result").toObject().value("steps").toArray().first(), recorded);
    EXPECT_EQ(recorded.value("phase"), "completed");
    EXPECT_EQ(recorded.value("helperPhase"), "completed");
    const QJsonObject state = readJson(statePath("state.json"));
    EXPECT_EQ(state.value("helperInstalled"), recorded.value("target"));
    EXPECT_EQ(state.value("helperInstalledChannel"),
              QJsonObject({{"installed", recorded.value("target")}, {"channel", "preview"}}));
    // Success keeps both backups; only the candidate's name is gone, since that directory became
    // the application.
    EXPECT_TRUE(QFileInfo(path("app.hlu-op-1-backup")).isDir());
    EXPECT_TRUE(QFileInfo(path("profile.hlu-op-1-backup")).isDir());
    EXPECT_FALSE(QFileInfo::exists(path("app.hlu-op-1-candidate")));
    // The profile's lock file has no second hard link left from the hand-over, and no lock
    // directory remains under the root.
    EXPECT_EQ(linksOf(path("profile/collector.lock")), 1u);
    EXPECT_TRUE(QDir(root_).entryList({".orv-update-lock-*"}, QDir::Dirs | QDir::Hidden).isEmpty());

    // A second apply of the finished operation touches nothing.
    const auto before = snapshot();
    // The finished operation has a helper phase, so it is refused as no longer fresh, like the
    // first case of the first test.
    EXPECT_EQ(errorOf(apply()).value("code"), "recovery-required");
    EXPECT_TRUE(snapshot() == before);
}

TEST_F(RealApplyTest, ALinkInTheProfileAfterTheHealthRunStopsTheRecord) {
    // The link is planted at the "health-permitted" checkpoint, when the child already has its
    // permission, so the ownership check that follows the run has to find it.
    const ProbeRun run = apply({"--link-after", "health-permitted", path("profile/planted")});
    EXPECT_EQ(errorOf(run), QJsonObject({{"code", "local-ownership"}, {"message", kFailed}}));
    EXPECT_EQ(phasesOf(run).last(), "health-permitted");
    // Without "health-passed" on record, a later reconcile does not take the branch that records
    // the new build as installed.
    EXPECT_EQ(operation().value("helperPhase"), "health-permitted");
    EXPECT_FALSE(readJson(statePath("state.json")).contains("helperInstalled"));
}

}  // namespace
