// The update helper killed with SIGKILL at every commit of its state files during an apply, in
// an update that completes and in one whose health run fails and is rolled back; after each stop
// the user opens the settings through the launcher.
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include "update-helper/tests/helper_crash_fixture.h"

namespace {

using orv::test::compact;
using orv::test::HelperCrashTest;
using orv::test::ProgramRun;
using orv::test::StateCommit;

class KillSweepTest : public HelperCrashTest {
protected:
    // Where the stops of a sweep fell: the helperPhase each stop left recorded, and the file whose
    // commit it stopped.
    struct Stops {
        QStringList recorded;
        QStringList files;
    };

    // A whole apply of the release, traced, and then, from the same hand-over, one apply killed
    // entering each commit the whole one made, each followed by the launcher (twice): every
    // time one collector answers over an end, and the profile keeps its rows.
    Stops sweep(const Published& published, bool updates) {
        Stops stops;
        const QString id = handOver(published);
        if (id.isEmpty() || HasFailure()) return stops;
        const QStringList rows = profileRows(data());
        EXPECT_EQ(rows.size(), 2) << rows.join('\n').toStdString();
        keep("handed-over");
        if (HasFatalFailure()) return stops;

        const QString helperProgram = helper_ + "/orv-update-helper";
        const QString whole = root_ + "/whole.trace";
        const ProgramRun applied = traced(whole, std::nullopt, helperProgram, {"--apply", id});
        EXPECT_TRUE(applied.finished);
        EXPECT_EQ(applied.exitCode, 0) << applied.err.toStdString();
        const QList<StateCommit> commits = commitsIn(whole);
        EXPECT_EQ(expectOneEnd(id, rows), updates);

        for (qsizetype stop = 0; stop < commits.size(); ++stop) {
            SCOPED_TRACE(QString("stop %1 of %2: %3 #%4")
                             .arg(stop + 1)
                             .arg(commits.size())
                             .arg(commits[stop].call)
                             .arg(commits[stop].ordinal)
                             .toStdString());
            restore("handed-over");
            if (HasFatalFailure()) return stops;
            const QString trace = root_ + QString("/stop-%1.trace").arg(stop);
            const ProgramRun stopRun = traced(trace, commits[stop], helperProgram, {"--apply", id});
            EXPECT_TRUE(killedAt(trace, commits[stop]))
                << stopRun.err.toStdString() << readAll(trace).right(4000).toStdString();
            const QJsonObject stopped = operation();
            stops.recorded.append(stopped.value("helperPhase").toString("none"));
            stops.files.append(commits[stop].file);
            const ProgramRun launched = launch();
            EXPECT_TRUE(launched.finished);
            EXPECT_EQ(launched.exitCode, 0)
                << compact(stopped).toStdString() << "; " << launched.err.toStdString();
            const bool updated = expectOneEnd(id, rows);
            // A second name may stay on the lock of a profile that the restore displaced, which
            // no collector opens; the next launch, over the settled record, takes it off.
            EXPECT_EQ(launch().exitCode, 0);
            EXPECT_EQ(expectOneEnd(id, rows), updated);
            EXPECT_TRUE(handOverNames().isEmpty()) << handOverNames().join(' ').toStdString();
        }
        RecordProperty("stops", static_cast<int>(commits.size()));
        return stops;
    }
};

// Each of the ten checkpoints of a completed apply, and the record of the installed build before
// the last one.
TEST_F(KillSweepTest, AnUpdateThatCompletes) {
    const Stops stops = sweep(releaseB(), true);
    EXPECT_EQ(stops.recorded, (QStringList{"none", "prepared", "snapshot-ready",
                                           "before-app-rename", "app-backed-up", "candidate-active",
                                           "before-health", "health-process-recorded",
                                           "health-permitted", "health-passed", "health-passed"}));
    EXPECT_EQ(stops.files.indexOf("state.json"), 9) << stops.files.join(' ').toStdString();
    EXPECT_EQ(stops.files.count("state.json"), 1);
}

// Eight checkpoints to the failed health run, six of the restore, four of the old build's health
// run; no build is recorded as installed.
TEST_F(KillSweepTest, AnUpdateRolledBackAfterItsHealthRun) {
    // A newer release whose archive holds build A: its health run reports the wrong build.
    const QString version = nextBuild_.value("version").toString().section('.', 0, 0) + ".1.0";
    const QString commit =
        QString::fromLatin1(QCryptographicHash::hash("rejected", QCryptographicHash::Sha1).toHex());
    const Stops stops = sweep(release(pack(buildA_, version, commit, "release-c"), "r-c", version,
                                      nextBuild_.value("sequence").toInteger() + 1, commit),
                              false);
    EXPECT_EQ(
        stops.recorded,
        (QStringList{"none", "prepared", "snapshot-ready", "before-app-rename", "app-backed-up",
                     "candidate-active", "before-health", "health-process-recorded",
                     "health-permitted", "before-restore-app", "app-displaced", "app-restored",
                     "before-restore-profile", "profile-displaced", "profile-restored",
                     "before-rollback-health", "health-process-recorded", "health-permitted"}));
    EXPECT_EQ(stops.files.count("state.json"), 0);
}

}  // namespace
