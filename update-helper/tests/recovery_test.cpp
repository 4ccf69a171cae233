// Reconciliation of recorded and interrupted operations over an installation of the real
// collector, through orv-helper-probe: which way each recorded state goes, and the way back.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include "core/tests/json_helpers.h"
#include "tests/support/wait.h"
#include "update-helper/file_tree.h"
#include "update-helper/tests/helper_installation_fixture.h"
#include "updates/metadata/operation_rules.h"

namespace {

using orv::test::patched;
using orv::test::ProbeRun;

// The phases a health run of the old pair goes through on the way back. Array comparison is
// ordered, so a phase that is missing, repeated or out of place fails the test.
const QJsonArray kRollbackHealth{"before-rollback-health", "health-process-recorded",
                                 "health-permitted", "rolled-back"};
// The application comes back before the profile, and each is displaced before its backup takes its
// place.
const QJsonArray kRestore{"before-restore-app",     "app-displaced",     "app-restored",
                          "before-restore-profile", "profile-displaced", "profile-restored"};

// Takes the first array by value, so the shared constants stay as they are while expected
// sequences are built from them.
QJsonArray joined(QJsonArray first, const QJsonArray& second) {
    for (const QJsonValue& value : second) first.append(value);
    return first;
}

// Each test writes the operation record that an interrupted run would have left, runs one step in
// a separate probe process, and compares the printed outcome with the record and the trees on
// disk.
class RecoveryTest : public orv::test::HelperInstallationTest {
protected:
    // Set in the constructor so that it already holds when the base SetUp runs.
    RecoveryTest() { realCollector_ = true; }

    void SetUp() override {
        HelperInstallationTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be asked for here before the installation is used.
        if (IsSkipped() || HasFatalFailure()) return;
        installRealCollector();
        // Sealed after the collector is installed; taken earlier, the seal would describe another
        // tree and every later comparison would fail.
        appSeal_ = orv::updates::sealTree(path("app"), false);
    }

    // The state of "snapshot-ready": the profile copied, both seals recorded.
    void snapshot(const char* actor) {
        // Has to succeed before the record is written, because the profile seal below is taken
        // from the copy this step leaves.
        ASSERT_EQ(installer({"stage-backups"}).exitCode, 0);
        // The profile seal covers the backup copy, not the live profile. The backup reference is
        // the same "op-1" that appears in the names of the backup paths.
        setOperation(patched(
            operation(),
            {{"actor", actor},
             {"phase", "backing-up"},
             {"helperPhase", "snapshot-ready"},
             {"backupReference", "op-1"},
             {"appSeal", appSeal_},
             {"profileSeal", orv::updates::sealTree(path("profile.hlu-op-1-backup"), true)}}));
    }

    // {"result":{"phases","steps":[operation]}} of one step, or the error line.
    struct Outcome {
        // Kept whole, since an empty output line is how a test sees that the run was killed.
        ProbeRun run;
        QJsonObject operation;
        QJsonArray phases;
        // Empty when the step printed a result.
        QJsonObject error;
    };
    // Fields absent from the output become empty values: a killed run prints nothing and yields an
    // outcome with no phases, no operation and no error, so nothing here fails by itself.
    Outcome step(const char* name, const QStringList& options = {}) const {
        Outcome outcome;
        outcome.run = installer({name}, options);
        const QJsonObject line = QJsonDocument::fromJson(outcome.run.line).object();
        outcome.error = line.value("error").toObject();
        const QJsonObject result = line.value("result").toObject();
        // A success line holds its phases inside "result", an error line beside "error" at the top
        // level. With no result, the line itself is searched.
        outcome.phases = (result.isEmpty() ? line : result).value("phases").toArray();
        // An empty list of steps gives an undefined value here, and so an empty operation.
        outcome.operation = result.value("steps").toArray().at(0).toObject();
        return outcome;
    }

    // Compared as a whole object, so an extra key in the error would also be a mismatch.
    static QJsonObject error(const char* code, const char* message) {
        return {{"code", code}, {"message", message}};
    }

    // Seal of the application as installed: recorded as the operation's own seal, and later the
    // proof that the same tree is in place again.
    QString appSeal_;
};

// With no record, reconciling has nothing to do and succeeds, while a rollback is refused. A
// finished phase is accepted only with a fitting helper phase, and either way the record is left
// untouched.
TEST_F(RecoveryTest, RecordedEndsStayAndInconsistentOnesAreRefused) {
    // Read before the file is removed, because the cases below are all built from it.
    const QJsonObject sound = operation();
    ASSERT_TRUE(QFile::remove(statePath("operation.json")));
    const Outcome none = step("reconcile");
    EXPECT_EQ(none.run.line, R"({"result":{"phases":[],"steps":[{}]}})");
    EXPECT_EQ(step("rollback").error, error("recovery-required", "Local update operation failed"));

    struct Case {
        const char* phase;
        QJsonValue helperPhase;
        // True when the step returns the record as it stands, false when it answers with
        // recovery-required.
        bool kept;
    } cases[] = {
        {"failed", "health-permitted", false}, {"completed", "before-health", false},
        {"ready", "prepared", false},          {"failed", "old-pair-intact", true},
        {"rolled-back", "rolled-back", true},  {"cancelled", QJsonValue::Undefined, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.phase) + " " + c.helperPhase.toString().toStdString());
        QJsonObject recorded = patched(sound, {{"phase", c.phase}});
        // Inserting an undefined value into a QJsonObject removes the key, so without this check
        // the "cancelled" case would lose a helper phase that the base record has.
        if (!c.helperPhase.isUndefined()) recorded.insert("helperPhase", c.helperPhase);
        setOperation(recorded);
        // Raw bytes, so that even a rewrite with equal content but other spacing would show.
        const QByteArray before = readAll(statePath("operation.json"));
        const Outcome outcome = step("reconcile");
        if (c.kept) {
            EXPECT_EQ(outcome.operation, recorded);
        } else {
            EXPECT_EQ(outcome.error, error("recovery-required", "Local update operation failed"));
        }
        EXPECT_EQ(readAll(statePath("operation.json")), before);
    }
}

// Once the health run has passed, the new build is kept: the only phase is "completed", with no
// rollback, and the target moves into state.json as the installed build.
TEST_F(RecoveryTest, APassedHealthRunIsRecordedAsInstalled) {
    setOperation(
        patched(operation(), {{"phase", "health-check"}, {"helperPhase", "health-passed"}}));
    const Outcome outcome = step("reconcile");
    EXPECT_EQ(outcome.phases, QJsonArray{"completed"});
    EXPECT_EQ(outcome.operation["phase"], "completed");
    const QJsonObject state = readJson(statePath("state.json"));
    EXPECT_EQ(state["helperInstalled"], operation()["target"]);
}

TEST_F(RecoveryTest, ACrashAfterTheFirstRenameRollsBackToTheOldPair) {
    snapshot("local-user");
    // The assertions in snapshot() return only from snapshot(), so the test has to stop itself.
    if (HasFatalFailure()) return;
    // Where the swap's first rename leaves it (its checkpoint follows the rename).
    ASSERT_TRUE(QDir().rename(path("app"), path("app.hlu-op-1-backup")));
    setOperation(
        patched(operation(),
                {{"phase", "applying"}, {"applyStarted", true}, {"helperPhase", "app-backed-up"}}));
    // Makes the seal check at the end meaningful: the application is really absent before the
    // recovery.
    ASSERT_FALSE(QFileInfo::exists(path("app")));

    const Outcome outcome = step("reconcile");
    // Eleven phases: one for the start, six for restoring both halves, four for the health run.
    EXPECT_EQ(outcome.phases, joined(joined({"recovering"}, kRestore), kRollbackHealth))
        << outcome.run.line.constData();
    EXPECT_EQ(outcome.operation["phase"], "rolled-back");
    EXPECT_EQ(outcome.operation["rollbackHealth"], true);
    EXPECT_EQ(outcome.operation["writesResumed"], false);
    EXPECT_EQ(orv::updates::sealTree(path("app"), false), appSeal_);
    // The printed operation and the recorded one must be the same, since a later run has only the
    // record to go by.
    EXPECT_EQ(operation(), outcome.operation);
}

// Both halves start from the same untouched pair and differ by actor: the local one ends as
// "failed" without a health run, the cloud one as "rolled-back" with one.
TEST_F(RecoveryTest, ARunThatRenamedNothingEndsWithoutOrWithAHealthRun) {
    snapshot("local-user");
    if (HasFatalFailure()) return;
    // Saved now because the first reconcile overwrites the record that the second half starts
    // from.
    const QJsonObject sound = operation();
    const Outcome local = step("reconcile");
    EXPECT_EQ(local.phases, (QJsonArray{"recovering", "old-pair-intact"}));
    EXPECT_EQ(local.operation["phase"], "failed");
    EXPECT_EQ(local.operation["helperPhase"], "old-pair-intact");
    EXPECT_FALSE(local.operation.contains("rollbackHealth"));

    // Cloud-directed: the untouched build proves itself, even after a crash in its health run.
    QJsonObject cloud = patched(sound, {{"actor", "cloud-follow-policy"}});
    // Without a recorded seal the recovery has to supply it, which the last checks look for.
    cloud.remove("appSeal");
    setOperation(cloud);
    // The run dies right after this phase and prints nothing, so the record on disk is the only
    // trace of how far it came.
    EXPECT_TRUE(step("reconcile", {"--crash-after", "health-permitted"}).run.line.isEmpty());
    EXPECT_EQ(operation()["helperPhase"], "health-permitted");
    // The killed run's health child ends on its own; once it has been reaped it is gone.
    const QString child =
        QString("/proc/%1").arg(operation()["healthProcess"].toObject()["pid"].toInteger());
    EXPECT_TRUE(orv::test::waitUntil([&] { return !QFileInfo::exists(child); }, 30000));
    const Outcome again = step("reconcile");
    // The second run repeats the whole health run from "before-rollback-health" and does not
    // resume where the first was killed.
    EXPECT_EQ(again.phases, joined({"recovering"}, kRollbackHealth)) << again.run.line.constData();
    EXPECT_EQ(again.operation["phase"], "rolled-back");
    EXPECT_EQ(again.operation["appSeal"], appSeal_);
    EXPECT_EQ(again.operation["rollbackHealth"], true);
}

TEST_F(RecoveryTest, AStartedSwapWithoutBackupNeedsTheOriginalApplication) {
    snapshot("local-user");
    if (HasFatalFailure()) return;
    // The swap counts as started, yet no rename took place, so nothing lies at the application's
    // backup path.
    setOperation(patched(operation(), {{"phase", "applying"}, {"applyStarted", true}}));
    // Changes the tree so that it no longer matches the recorded seal. With no backup either,
    // there is no original left to return to.
    writeFile("app/readme", "changed");
    const Outcome outcome = step("reconcile");
    EXPECT_EQ(outcome.error,
              error("recovery-required", "Original application or recovery backup is required"));
    EXPECT_EQ(outcome.phases, QJsonArray{"recovering"});
    EXPECT_EQ(operation()["phase"], "recovery-required");
}

// A collector killed before it wrote its receipt named no process: the recovery settles the
// untouched pair once no collector holds the profile, however often it was tried before.
TEST_F(RecoveryTest, AnOperationWithoutItsReceiptSettlesOnceNoCollectorHoldsTheProfile) {
    QJsonObject unreceipted = operation();
    unreceipted.remove("quiesce");
    const QJsonObject tried =
        patched(unreceipted, {{"phase", "recovery-required"}, {"helperPhase", "recovering"}});
    // The second record is what a stopped recovery leaves; it must settle through the same phases
    // as the first.
    for (const QJsonObject& recorded : {unreceipted, tried}) {
        SCOPED_TRACE(recorded.value("phase").toString().toStdString());
        setOperation(recorded);
        const Outcome outcome = step("reconcile");
        EXPECT_EQ(outcome.phases, (QJsonArray{"recovering", "old-pair-intact"}))
            << outcome.run.line.constData();
        EXPECT_EQ(outcome.operation["phase"], "failed");
        EXPECT_FALSE(outcome.operation.contains("quiesce"));
    }

    // Without an installation record of its own the collector starts, and holds the profile.
    setOperation(unreceipted);
    orv::test::RunningCollector holder(sandbox_, {"--headless", "--data-dir", path("profile")},
                                       sandbox_.environment(), path("app/orv-collector"));
    // Reconciling before the collector is ready could find the profile still free and settle the
    // operation.
    ASSERT_TRUE(holder.waitReady(60000)) << holder.err().toStdString();
    const Outcome held = step("reconcile");
    EXPECT_EQ(held.error.value("code"), "already-running") << held.run.line.constData();
    // The refusal leaves the phase that the second record above starts from, so a later try can
    // still settle it.
    EXPECT_EQ(operation()["phase"], "recovery-required");
    EXPECT_EQ(holder.terminate(30000), 0);
}

// Something at the backup's path while the application still is the sealed tree: a backup only
// when a rename was recorded or a new build ran on the profile, and no backup otherwise.
TEST_F(RecoveryTest, AnEntryAtTheBackupPathIsABackupOnlyAfterARename) {
    snapshot("local-user");
    if (HasFatalFailure()) return;
    const QJsonObject started =
        patched(operation(), {{"phase", "applying"}, {"applyStarted", true}});
    // An empty directory cannot match the application's seal, so treating it as a backup shows up
    // as an integrity error.
    makeDirectory("app.hlu-op-1-backup");
    // A health child that has ended.
    QProcess ended;
    ended.start("true");
    ASSERT_TRUE(ended.waitForStarted(10000));
    // Read while the process is still known as running; QProcess reports 0 once it has finished.
    const qint64 endedPid = ended.processId();
    ASSERT_TRUE(ended.waitForFinished(10000));
    struct Case {
        const char* name;
        QJsonObject operation;
        bool backup;
    };
    // The last case records a seal of 64 times "a", which the application on disk does not match.
    // The entry then counts as a backup although no rename was recorded.
    const Case cases[] = {
        {"before the rename", patched(started, {{"helperPhase", "before-app-rename"}}), false},
        {"after a recovery that stopped",
         patched(started, {{"phase", "recovery-required"}, {"helperPhase", "recovering"}}), false},
        {"the rename recorded", patched(started, {{"helperPhase", "app-backed-up"}}), true},
        {"a health run recorded",
         patched(started, {{"phase", "recovery-required"},
                           {"helperPhase", "recovering"},
                           {"healthProcess", QJsonObject{{"pid", endedPid},
                                                         {"executable", path("app/orv-collector")},
                                                         {"creationId", "1"}}}}),
         true},
        {"another application",
         patched(started, {{"helperPhase", "before-app-rename"}, {"appSeal", QString(64, 'a')}}),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setOperation(c.operation);
        const Outcome outcome = step("reconcile");
        if (c.backup) {
            EXPECT_EQ(outcome.error,
                      error("recovery-required", "Recovery snapshot integrity differs"));
            EXPECT_EQ(operation()["phase"], "recovery-required");
        } else {
            EXPECT_EQ(outcome.phases, (QJsonArray{"recovering", "old-pair-intact"}))
                << outcome.run.line.constData();
            EXPECT_EQ(outcome.operation["phase"], "failed");
        }
        // Neither outcome may touch the entry or the application, which also lets every case start
        // from the same trees.
        EXPECT_TRUE(QDir(path("app.hlu-op-1-backup")).isEmpty());
        EXPECT_EQ(orv::updates::sealTree(path("app"), false), appSeal_);
    }
}

}  // namespace
