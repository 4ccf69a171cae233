/*
 * Exercises the steps that act on a live installation: quiesce, stage-backups, swap, health and
 * restore. PlatformTest runs them through the probe with a real collector, and they build on each
 * other: the candidate is extracted, the backups are staged, the seals are recorded in the
 * operation, and only then can the trees be swapped and later restored. The operation record
 * carries the receipt, seals and health process from run to run. HealthStandInTest instead calls
 * restrictedHealth inside the test process, with shell scripts at the collector's path, which lets
 * it shorten the limit and observe the callbacks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>

#include "core/tests/json_helpers.h"
#include "update-helper/platform_installer.h"
#include "update-helper/tests/helper_installation_fixture.h"
#include "updates/installation/installer_config.h"
#include "updates/installation/process_identity.h"

namespace {

using orv::test::kEmptyResult;
using orv::test::onlyLine;
using orv::test::patched;
using orv::test::ProbeRun;
using orv::test::RunningCollector;

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray failure(const char* code, const char* message, const char* step,
                   const QJsonArray& phases = {}) {
    return compact({{"error", QJsonObject{{"code", code}, {"message", message}}},
                    {"step", step},
                    {"phases", phases}});
}

QByteArray success(const QJsonArray& steps, const QJsonArray& phases = {}) {
    return compact({{"result", QJsonObject{{"steps", steps}, {"phases", phases}}}});
}

// The link count shows whether the profile is handed over: 2 while a helper holds the collector's
// lock file under a second name, 1 otherwise. A path that cannot be examined gives 0.
nlink_t linksOf(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) return 0;
    return status.st_nlink;
}

const char kFailed[] = "Local update operation failed";

// The real collector as the installed application, its first start's profile, and a signed
// copy of it as the candidate in the staged artifact.
class PlatformTest : public orv::test::HelperInstallationTest {
protected:
    // GoogleTest calls SetUp after the constructor, so the choice is already made when the fixture
    // is set up.
    PlatformTest() { realCollector_ = true; }

    QString collector() const { return path("app/orv-collector"); }
    QStringList handOverDirectories() const {
        // The names begin with a dot, and entryList would skip them without QDir::Hidden.
        return QDir(root_).entryList({".orv-update-lock-*"}, QDir::Dirs | QDir::Hidden);
    }
    // A collector start on the profile, as anyone else could start it.
    orv::test::ProgramRun startCollector() const {
        return sandbox_.run(collector(), {"--headless", "--data-dir", path("profile")}, {},
                            sandbox_.environment());
    }
    bool collectorStarts() const {
        RunningCollector running(sandbox_, {"--headless", "--data-dir", path("profile")},
                                 sandbox_.environment(), collector());
        // The collector is stopped again whether or not it became ready, so that the caller does
        // not go on with it still using the profile.
        const bool ready = running.waitReady(60000);
        running.terminate(30000);
        return ready;
    }
    QJsonObject identityOf(qint64 pid) const {
        // The process has to be alive at this point, since it is looked up by its pid. EXPECT is
        // used because ASSERT cannot return from a function that gives a value.
        const auto identity = orv::updates::identifyProcess(static_cast<quint64>(pid));
        EXPECT_TRUE(identity.ok());
        return identity.ok() ? orv::updates::processIdentityJson(identity.value()) : QJsonObject{};
    }
    void setReceipt(const QJsonArray& processes, const QString& id = "op-1") const {
        // The default id is that of the operation under test; a receipt made out for another id is
        // refused.
        setOperation(patched(operation(), {{"quiesce", QJsonObject{{"operationId", id},
                                                                   {"processes", processes}}}}));
    }
    // The probe in --hold mode, once it printed its line.
    std::unique_ptr<QProcess> holder(const QStringList& steps) const {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(probeEnvironment());
        process->start(ORV_HELPER_PROBE, installerArguments(steps, {"--hold"}));
        // Once the line is there the steps are done and the probe stays alive with what they
        // acquired. Closing its input lets it end in order, while killing it leaves everything in
        // place.
        EXPECT_TRUE(process->waitForReadyRead(60000));
        EXPECT_EQ(process->readLine().trimmed(), success({QJsonObject{}}));
        return process;
    }
    QString seal(const QString& relative, const char* kind) const {
        return resultText(probe({"seal", path(relative), kind}));
    }
    // The state after the backups and the swap: the candidate's collector in the application
    // directory, both seals recorded.
    void swapIn() {
        // The expected version, commit and target travel on standard input, taken from the release
        // the artifact was made for.
        const ProbeRun extracted =
            probe({"archive", "extract", artifactPath(), path("app.hlu-op-1-candidate")},
                  compact({{"version", release_.value("version")},
                           {"sourceCommit", release_.value("sourceCommit")},
                           {"target", release_.value("target")}}));
        ASSERT_EQ(extracted.line, kEmptyResult);
        ASSERT_EQ(installer({"stage-backups"}).line, success({QJsonObject{}}));
        // Both trees are sealed before they move, so that a test can recognise each of them
        // afterwards under its new name.
        oldAppSeal_ = seal("app", "application");
        candidateSeal_ = seal("app.hlu-op-1-candidate", "application");
        // The seals must be in the operation before the swap, which checks the backup against
        // them.
        setOperation(
            patched(operation(), {{"appSeal", oldAppSeal_},
                                  {"profileSeal", seal("profile.hlu-op-1-backup", "profile")}}));
        ASSERT_EQ(installer({"swap"}).line,
                  success({QJsonObject{}}, {"app-backed-up", "candidate-active"}));
    }

    QString oldAppSeal_;
    QString candidateSeal_;
};

TEST_F(PlatformTest, QuiesceWaitsForTheCollectorAndHandsOverItsData) {
    {
        RunningCollector running(sandbox_, {"--headless", "--data-dir", path("profile")},
                                 sandbox_.environment(), collector());
        ASSERT_TRUE(running.waitReady(60000));
        // The identity is taken while the collector runs, then the collector exits, so the receipt
        // names a process that is already gone.
        setReceipt({identityOf(running.processId())});
        ASSERT_EQ(running.terminate(30000), 0);
    }
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(installer({"quiesce"}).line, success({QJsonObject{}}));
    // With that process gone, quiesce returns well before the 15 seconds it would spend waiting
    // for a live one.
    EXPECT_LT(timer.elapsed(), 10000);

    const QString lock = path("profile/collector.lock");
    const QJsonObject otherCollector{
        {"error", QJsonObject{{"code", "already-running"},
                              {"message", "Another collector owns this data"}}}};
    {
        const auto held = holder({"quiesce"});
        EXPECT_EQ(linksOf(lock), 2u);
        EXPECT_EQ(handOverDirectories().size(), 1);
        // While the helper holds the data, a collector started by anyone gets the same refusal as
        // if a second collector were running.
        EXPECT_EQ(onlyLine(startCollector().err), otherCollector);
        held->closeWriteChannel();
        ASSERT_TRUE(held->waitForFinished(30000));
    }
    EXPECT_EQ(linksOf(lock), 1u);
    EXPECT_TRUE(handOverDirectories().isEmpty());
    EXPECT_TRUE(collectorStarts());

    // A helper killed while it holds the data leaves the second name behind.
    {
        const auto held = holder({"quiesce"});
        // A kill gives the helper no chance to remove the second name, unlike the closed input
        // above.
        held->kill();
        ASSERT_TRUE(held->waitForFinished(30000));
    }
    EXPECT_EQ(linksOf(lock), 2u);
    const orv::test::ProgramRun refused = startCollector();
    // The code is no longer already-running: nobody holds the data now, but the lock file with two
    // names is refused on its own account. Only settling brings the collector back.
    EXPECT_EQ(onlyLine(refused.err).value("error").toObject().value("code"), "local-ownership");
    EXPECT_EQ(probe({"settle", path("profile")}).line, kEmptyResult);
    EXPECT_EQ(linksOf(lock), 1u);
    EXPECT_TRUE(handOverDirectories().isEmpty());
    EXPECT_TRUE(collectorStarts());
    // Settling a profile that is already settled must not touch the lock file; an unchanged
    // modification time shows that it was not rewritten.
    const qint64 modified =
        QFileInfo(lock).fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch();
    EXPECT_EQ(probe({"settle", path("profile")}).line, kEmptyResult);
    EXPECT_EQ(linksOf(lock), 1u);
    EXPECT_EQ(QFileInfo(lock).fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch(),
              modified);
}

TEST_F(PlatformTest, QuiesceReceiptMustNameTheConfiguredCollector) {
    RunningCollector running(sandbox_, {"--headless", "--data-dir", sandbox_.dataDirectory()},
                             sandbox_.environment(), collector());
    ASSERT_TRUE(running.waitReady(60000));
    const QJsonObject identity = identityOf(running.processId());

    // The process identity is genuine, but the receipt belongs to op-2, which is enough to refuse
    // it.
    setReceipt({identity}, "op-2");
    EXPECT_EQ(installer({"quiesce"}).line,
              failure("recovery-required", "Authenticated quiesce receipt required", "quiesce"));

    QElapsedTimer timer;
    timer.start();
    // The path differs from the real one only in letter case, so the comparison has to be exact.
    // The refusal comes without waiting, hence the upper bound on the time.
    setReceipt({patched(identity, {{"executable", path("app/ORV-collector")}})});
    EXPECT_EQ(installer({"quiesce"}).line,
              failure("local-ownership", "Process is not the configured collector", "quiesce"));
    EXPECT_LT(timer.elapsed(), 10000);

    // Now the receipt is right but its process is still running, so quiesce uses up its whole wait
    // of at least 15 seconds before it reports the installation as busy.
    timer.restart();
    setReceipt({identity});
    EXPECT_EQ(installer({"quiesce"}).line,
              failure("update-busy", "Collector process has not exited", "quiesce"));
    EXPECT_GE(timer.elapsed(), 15000);
    // None of the refusals may leave a hand-over directory behind.
    EXPECT_TRUE(handOverDirectories().isEmpty());
    EXPECT_EQ(running.terminate(30000), 0);
}

TEST_F(PlatformTest, SwapThenHealthOfTheNewCollector) {
    swapIn();
    // A failed ASSERT inside swapIn returns only from swapIn, so the test has to check for it
    // before going on.
    if (HasFatalFailure()) return;
    // A seal does not depend on the directory's name: the candidate keeps its seal as app, and the
    // old tree keeps its own as the backup.
    EXPECT_EQ(seal("app", "application"), candidateSeal_);
    EXPECT_EQ(seal("app.hlu-op-1-backup", "application"), oldAppSeal_);
    EXPECT_FALSE(QFileInfo::exists(path("app.hlu-op-1-candidate")));

    setOperation(patched(operation(), {{"phase", "health-check"}}));
    // The process is recorded before it is permitted to go on, so the record already names it by
    // the time it does any work.
    const ProbeRun healthy = installer({"checkpoint=before-health", "health"});
    EXPECT_EQ(healthy.line,
              success({QJsonObject{}, QJsonObject{}},
                      {"before-health", "health-process-recorded", "health-permitted"}));
    const QJsonObject recorded = operation();
    EXPECT_EQ(recorded.value("healthProcess").toObject().value("executable"), collector());
    EXPECT_GT(recorded.value("healthProcess").toObject().value("pid").toInteger(), 0);
    EXPECT_FALSE(
        recorded.value("healthProcess").toObject().value("creationId").toString().isEmpty());
    // The nonce is a UUID in lower case without braces.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                    .match(recorded.value("healthNonce").toString())
                    .hasMatch());

    // The installed collector cannot report version 9.9.9. Both phases are still reached, so the
    // refusal comes from its report and not from a failure to start it.
    QJsonObject target = operation().value("target").toObject();
    target.insert("version", "9.9.9");
    setOperation(patched(operation(), {{"target", target}}));
    EXPECT_EQ(installer({"health"}).line, failure("health-failed", kFailed, "health",
                                                  {"health-process-recorded", "health-permitted"}));
}

TEST_F(PlatformTest, SwapRefusesATamperedProfileBackup) {
    // These are the steps of swapIn written out, because the backup has to be altered after it was
    // sealed and before the swap.
    const ProbeRun extracted =
        probe({"archive", "extract", artifactPath(), path("app.hlu-op-1-candidate")},
              compact({{"version", release_.value("version")},
                       {"sourceCommit", release_.value("sourceCommit")},
                       {"target", release_.value("target")}}));
    ASSERT_EQ(extracted.line, kEmptyResult);
    ASSERT_EQ(installer({"stage-backups"}).line, success({QJsonObject{}}));
    setOperation(
        patched(operation(), {{"appSeal", seal("app", "application")},
                              {"profileSeal", seal("profile.hlu-op-1-backup", "profile")}}));
    // An added file is enough to break the seal, even though no existing file changed.
    writeFile("profile.hlu-op-1-backup/extra", "x");
    EXPECT_EQ(installer({"swap"}).line, failure("recovery-required", kFailed, "swap"));
    // The refusal precedes any move: the candidate is still waiting, no application backup exists
    // and the installed tree has its old seal.
    EXPECT_TRUE(QFileInfo::exists(path("app.hlu-op-1-candidate")));
    EXPECT_FALSE(QFileInfo::exists(path("app.hlu-op-1-backup")));
    EXPECT_EQ(seal("app", "application"), operation().value("appSeal").toString());
}

TEST_F(PlatformTest, RestorePutsTheOldPairBackAndResumes) {
    swapIn();
    if (HasFatalFailure()) return;
    const QString profileSeal = operation().value("profileSeal").toString();
    // The live profile is sealed separately from its backup, so that the test can tell later which
    // of the two was put back and which was set aside.
    const QString liveProfileSeal = seal("profile", "profile");
    const QJsonArray all{"before-restore-app",     "app-displaced",     "app-restored",
                         "before-restore-profile", "profile-displaced", "profile-restored"};

    // Interrupted once the new tree was moved aside, then run again.
    const ProbeRun killed = installer({"restore"}, {"--crash-after", "app-displaced"});
    EXPECT_TRUE(killed.line.isEmpty());
    // At this moment there is no application directory at all, the state from which the next run
    // must recover.
    EXPECT_FALSE(QFileInfo::exists(path("app")));
    // The resumed run reports all six phases, including app-displaced, although that move had
    // already been made.
    EXPECT_EQ(installer({"restore"}).line, success({QJsonObject{}}, all));

    EXPECT_EQ(seal("app", "application"), oldAppSeal_);
    // The displaced trees are kept under the failed names with their content intact, not deleted.
    EXPECT_EQ(seal("app.hlu-op-1-failed", "application"), candidateSeal_);
    EXPECT_EQ(seal("profile", "profile"), profileSeal);
    EXPECT_EQ(seal("profile.hlu-op-1-failed", "profile"), liveProfileSeal);
    EXPECT_FALSE(QFileInfo::exists(path("app.hlu-op-1-restore")));
    EXPECT_FALSE(QFileInfo::exists(path("profile.hlu-op-1-restore")));
    EXPECT_TRUE(handOverDirectories().isEmpty());

    // A further restore finds nothing left to do: it reports no phase and leaves the record byte
    // for byte the same.
    const QByteArray recorded = readAll(statePath("operation.json"));
    EXPECT_EQ(installer({"restore"}).line, success({QJsonObject{}}));
    EXPECT_EQ(readAll(statePath("operation.json")), recorded);
}

TEST_F(PlatformTest, ProfileIsNotRestoredWhileTheCollectorRuns) {
    swapIn();
    if (HasFatalFailure()) return;
    // This run stops between the two halves: the old application is back, the profile still has to
    // be restored.
    const ProbeRun killed = installer({"restore"}, {"--crash-after", "app-restored"});
    EXPECT_TRUE(killed.line.isEmpty());
    const QString liveProfileSeal = seal("profile", "profile");

    RunningCollector running(sandbox_, {"--headless", "--data-dir", sandbox_.dataDirectory()},
                             sandbox_.environment(), collector());
    ASSERT_TRUE(running.waitReady(60000));
    // The empty list of phases shows that not even before-restore-profile was reached.
    EXPECT_EQ(installer({"restore"}).line,
              failure("recovery-required",
                      "Close Collector before retrying data recovery; the current profile is "
                      "preserved.",
                      "restore", {}));
    // The live profile has kept its seal and was not moved aside, as the message promises.
    EXPECT_EQ(seal("profile", "profile"), liveProfileSeal);
    EXPECT_FALSE(QFileInfo::exists(path("profile.hlu-op-1-failed")));
    EXPECT_EQ(running.terminate(30000), 0);
}

// Stand-ins at the collector's path, run in process so the limit can be cut.
class HealthStandInTest : public orv::test::HelperInstallationTest {
protected:
    struct Run {
        orv::Result<QJsonObject> result = QJsonObject{};
        QStringList phases;
    };

    // A script that takes the permission, keeps its environment and prints a report.
    void standIn(const QString& body) const {
        // cat reads standard input to its end, so the script goes on only once the caller has
        // written the permission and closed the channel. The body comes last, so its exit status
        // becomes that of the script.
        writeFile("app/orv-collector",
                  ("#!/bin/sh\ncat >/dev/null\nenv > '" + path("child-env") + "'\n" + body + "\n")
                      .toUtf8(),
                  0755);
    }
    QString report() const {
        const QJsonObject target = operation().value("target").toObject();
        // Two kinds of placeholder meet here: arg() fills %1 and %2 now, while the shell's printf
        // fills each %s when the script runs, from its third and fifth arguments, the operation id
        // and the nonce.
        return QString(
                   "printf '{\"healthy\":true,\"operationId\":\"%s\",\"nonce\":\"%s\","
                   "\"version\":\"%1\",\"sourceCommit\":\"%2\"}' \"$3\" \"$5\"")
            .arg(target.value("version").toString(), target.value("sourceCommit").toString());
    }
    Run health(int limitMs = 30000) const {
        auto config = orv::updates::loadInstallerConfig(installationPath());
        EXPECT_TRUE(config.ok());
        Run run;
        if (!config.ok()) return run;
        orv::updates::InstallationContext context;
        context.config = config.value();
        // The shorter limit is set on a copy of the loaded configuration; the file keeps its own
        // value.
        context.config.healthTimeoutMs = limitMs;
        context.operation = patched(operation(), {{"phase", "health-check"}});
        // Both callbacks only note their call and report success, so the operation file is not
        // written and the order of the phases can be compared.
        context.recordHealthProcess = [&run](const orv::updates::ProcessIdentity&, const QString&) {
            run.phases << "health-process-recorded";
            return orv::Result<QJsonObject>(QJsonObject{});
        };
        context.recordPhase = [&run](const QString& phase) {
            run.phases << phase;
            return orv::Result<QJsonObject>(QJsonObject{});
        };
        orv::updates::PlatformInstaller platform;
        run.result = platform.restrictedHealth(context);
        return run;
    }
};

TEST_F(HealthStandInTest, ReportAndExitDecide) {
    const orv::Error failed{"health-failed", kFailed};
    standIn(report());
    const Run passed = health();
    ASSERT_TRUE(passed.result.ok()) << qPrintable(passed.result.error().message);
    EXPECT_EQ(passed.phases, (QStringList{"health-process-recorded", "health-permitted"}));

    struct Case {
        const char* name;
        QString body;
    };
    // Each body departs from the passing report in one respect. A right report does not make up
    // for exit status 1, healthy must be a JSON boolean, and the nonce must match exactly.
    const Case cases[] = {
        {"right report, exit 1", report() + "\nexit 1"},
        {"healthy as text", QString(report()).replace("\"healthy\":true", "\"healthy\":\"true\"")},
        {"another nonce", QString(report()).replace("\"$5\"", "\"x$5\"")},
        {"no output", "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standIn(c.body);
        const Run run = health();
        ASSERT_FALSE(run.result.ok());
        EXPECT_EQ(run.result.error(), failed);
    }

    // tr turns the zero bytes into 8193 spaces, one more than 8192. Only the code is compared
    // here, not the message.
    standIn("head -c 8193 /dev/zero | tr '\\0' ' '");
    const Run flooded = health();
    ASSERT_FALSE(flooded.result.ok());
    EXPECT_EQ(flooded.result.error().code, "health-failed");
}

TEST_F(HealthStandInTest, HangingChildIsKilledAtTheLimit) {
    // exec replaces the shell with sleep, so the kill hits the sleeping process itself and leaves
    // no child running for ten minutes.
    standIn("exec sleep 600");
    QElapsedTimer timer;
    timer.start();
    const Run run = health(2000);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(),
              (orv::Error{"health-failed", "Restricted health failed or timed out"}));
    // The lower bound shows that the limit of 2000 ms was waited out, the upper one that the 600
    // second sleep was cut short.
    EXPECT_GE(timer.elapsed(), 2000);
    EXPECT_LT(timer.elapsed(), 20000);
}

TEST_F(HealthStandInTest, ChildEnvironmentLeavesLoaderAndQtSettingsOut) {
    // The check runs in this process, so its child would inherit these variables if they were not
    // filtered.
    for (const char* name : {"LD_X", "QT_X", "DYLD_X", "qt_x"}) qputenv(name, "1");
    standIn(report());
    const Run run = health();
    // The variables are removed before any assertion, so that later tests in this process do not
    // see them.
    for (const char* name : {"LD_X", "QT_X", "DYLD_X", "qt_x"}) qunsetenv(name);
    EXPECT_TRUE(run.result.ok());
    const QStringList lines = QString::fromUtf8(readAll(path("child-env"))).split('\n');
    // The lower-case name gets through, so the filter is case-sensitive. It also proves that the
    // environment was captured; an empty file would satisfy the checks below.
    EXPECT_TRUE(lines.contains("qt_x=1"));
    for (const char* name : {"LD_X=", "QT_X=", "DYLD_X="}) {
        // The anchor matters because DYLD_X= contains LD_X=, and an unanchored match would confuse
        // the two.
        EXPECT_TRUE(lines.filter(QRegularExpression(QString("^") + name)).isEmpty()) << name;
    }
}

}  // namespace
