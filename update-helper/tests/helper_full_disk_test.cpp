// The update road through the real programs on an update-state volume that fills up at a
// checkpoint of the apply: a small tmpfs of the test user's, filled to the last block the moment
// the checkpoint is in place (by a library preloaded into the real helper). The apply either ends
// settled, or leaves operation.json holding that last good checkpoint; a recovery while the volume
// is still full changes nothing; once space is freed, --recover settles the operation and the
// collector starts.
#include <gtest/gtest.h>

#include <memory>

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include "tests/support/small_volume.h"
#include "update-helper/tests/helper_release_fixture.h"

namespace {

using orv::test::compact;
using orv::test::HelperReleaseTest;
using orv::test::ProgramRun;
using orv::test::RunningCollector;
using orv::test::SmallVolume;

// One of the three ends a collector starts from.
bool settled(const QJsonObject& operation) {
    const QJsonValue phase = operation.value("phase");
    return phase == "completed" || phase == "rolled-back" ||
           (phase == "failed" && operation.value("helperPhase") == "old-pair-intact");
}

class HelperFullDiskTest : public HelperReleaseTest,
                           public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        volume_ = SmallVolume::prepared();
        if (!volume_->error().isEmpty()) GTEST_SKIP() << volume_->error().toStdString();
        HelperReleaseTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // The installation's update state on the volume, in a folder of this case's own.
        const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
        caseFolder_ = volume_->path() + "/" + GetParam();
        state_ = caseFolder_ + "/update-state";
        ASSERT_TRUE(QDir().mkpath(state_));
        ASSERT_TRUE(QFile::setPermissions(caseFolder_, ownerOnly));
        ASSERT_TRUE(QFile::setPermissions(state_, ownerOnly));
        ASSERT_NO_FATAL_FAILURE(writeInstallation());
    }
    void TearDown() override {
        HelperReleaseTest::TearDown();
        if (caseFolder_.isEmpty()) return;
        volume_->release();
        QDir(caseFolder_).removeRecursively();
    }

    // Build B handed over by the collector to a stand-in that records how it was started; then
    // the real helper is put back. The operation's id.
    QString handOver() {
        const QString id = handOverToStandIn(releaseB());
        if (id.isEmpty()) return {};
        EXPECT_EQ(helperRun(), (QStringList{helper_, "--apply", id}));
        putRealHelperBack();
        return id;
    }

    ProgramRun helper(const QStringList& arguments, const QProcessEnvironment& environment) const {
        return runProgram(helper_ + "/orv-update-helper", arguments, environment);
    }
    ProgramRun helper(const QStringList& arguments) const {
        return helper(arguments, sandbox_.environment());
    }

    std::unique_ptr<SmallVolume> volume_;
    QString caseFolder_;
};

TEST_P(HelperFullDiskTest, TheApplySettlesOrKeepsItsLastCheckpoint) {
    const QString id = handOver();
    ASSERT_FALSE(id.isEmpty());
    ASSERT_FALSE(HasFailure());

    QProcessEnvironment environment = sandbox_.environment();
    environment.insert("LD_PRELOAD", ORV_FILL_PRELOAD);
    environment.insert("ORV_FILL_AFTER", GetParam());
    environment.insert("ORV_FILL_FILE", volume_->path() + "/.filling");
    environment.insert("ORV_FILL_RECORD", root_ + "/last-good.json");
    const ProgramRun applied = helper({"--apply", id}, environment);
    ASSERT_TRUE(applied.finished);
    ASSERT_TRUE(QFile::exists(root_ + "/last-good.json"))
        << "the apply never reached " << GetParam() << ": " << applied.exitCode << " "
        << applied.err.constData() << compact(operation()).toStdString();
    const QByteArray lastGood = readAll(root_ + "/last-good.json");
    ASSERT_TRUE(QJsonDocument::fromJson(lastGood).isObject()) << lastGood.constData();

    if (!settled(operation())) {
        EXPECT_EQ(applied.exitCode, 2);
        EXPECT_EQ(readAll(state_ + "/operation.json"), lastGood);
        // Nothing starts the collector of an unsettled operation.
        EXPECT_TRUE(processesUnder(root_ + "/app").isEmpty());
        const ProgramRun stillFull = helper({"--recover"});
        EXPECT_EQ(stillFull.exitCode, 2);
        EXPECT_EQ(readAll(state_ + "/operation.json"), lastGood);
    }
    if (!processesUnder(root_ + "/app").isEmpty()) {
        ASSERT_NO_FATAL_FAILURE(stopCollector());
    }

    // Room again: the next recovery settles the operation, and the collector starts from it.
    ASSERT_TRUE(volume_->release());
    const ProgramRun recovered = helper({"--recover"});
    EXPECT_EQ(recovered.exitCode, 0) << recovered.err.constData();
    const QJsonObject ended = operation();
    ASSERT_TRUE(settled(ended)) << compact(ended).toStdString();
    EXPECT_EQ(ended.value("id"), id);
    const bool completed = ended.value("phase") == "completed";
    EXPECT_EQ(readAll(root_ + "/app/orv-collector"), readAll(completed ? buildB_ : buildA_));
    RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                               sandbox_.environment(), program_);
    ASSERT_TRUE(collector.waitReady(kStartMs)) << collector.err().toStdString();
    EXPECT_EQ(runningStatus().value("installed").toObject().value("version"),
              (completed ? nextBuild_ : identity_).value("version"));
    EXPECT_EQ(collector.terminate(), 0);
}

// Each checkpoint of a local apply, and the installed record written before "completed".
INSTANTIATE_TEST_SUITE_P(Checkpoints, HelperFullDiskTest,
                         ::testing::Values("prepared", "snapshot-ready", "before-app-rename",
                                           "before-health", "health-process-recorded",
                                           "health-passed", "state.json"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (c == '-' || c == '.') c = '_';
                             }
                             return name;
                         });

}  // namespace
