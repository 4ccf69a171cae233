// The real orv-update-bootstrap, run from its runtime directory as the unprivileged test user with
// LOCALAPPDATA at the test's root.
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>

#include "update-bootstrap/tests/bootstrap_fixture.h"

namespace orv::test {
namespace {

using UpdateBootstrapTest = BootstrapTest;

// QJsonObject keeps its keys sorted, so the order in which a test lists them does not affect the
// expected bytes.
QByteArray line(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + "\n";
}

// Both answers are compared with standard output byte for byte, including the single newline.
const QByteArray kConfigured = R"({"reporting":"lazy-os-protected","status":"configured"})"
                               "\n";
const QByteArray kAlreadyConfigured =
    R"({"reporting":"lazy-os-protected","status":"already-configured"})"
    "\n";

// Returns the permission bits without the file type, and 0 when the path is missing, so comparing
// with a nonzero mode also proves that the entry exists. A link is reported itself, not its
// target.
mode_t modeOf(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// Every entry below the directory with its size, mode and modification time.
QMap<QString, QString> snapshot(const QString& directory) {
    QMap<QString, QString> entries;
    QDirIterator walk(directory,
                      QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        struct stat status {};
        ::lstat(QFile::encodeName(path).constData(), &status);
        // An entry reads as size, mode, seconds and nanoseconds. The mode is decimal and includes
        // the file type, so a regular file with 0600 gives 33152. The time shows a rewrite even
        // when the content stays the same.
        entries.insert(path, QString("%1 %2 %3.%4")
                                 .arg(status.st_size)
                                 .arg(status.st_mode)
                                 .arg(status.st_mtim.tv_sec)
                                 .arg(status.st_mtim.tv_nsec));
    }
    return entries;
}

// Lists directories as well as files, for example lib and lib/libQt6Core.so.6.4.2. Sorting makes
// two lists comparable, since the walk promises no order.
QStringList relativeEntries(const QString& directory) {
    QStringList entries;
    const QDir root(directory);
    QDirIterator walk(directory,
                      QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) entries.append(root.relativeFilePath(walk.next()));
    entries.sort();
    return entries;
}

}  // namespace

// The bootstrap's answer must be one exact line, and the application's collector must report an
// equal build record.
TEST_F(UpdateBootstrapTest, ReportsTheCollectorsBuild) {
    const ProgramRun run = runProgram(bootstrapProgram_, {"--runtime-info"}, environment());
    ASSERT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_EQ(run.out, line({{"appVersion", build_.value("version")}, {"build", build_}}));
    const ProgramRun collector =
        runProgram(path("app/orv-collector"), {"--runtime-info"}, environment());
    EXPECT_EQ(QJsonDocument::fromJson(collector.out).object().value("build").toObject(), build_);
    EXPECT_TRUE(run.err.isEmpty());
}

// The command line is strict about order, count and form. Each wrong one ends with 64 and prints
// nothing, unlike a refused installation, which ends with 2 and a code.
TEST_F(UpdateBootstrapTest, WrongCommandLinesTouchNothing) {
    // The configuration is valid and present, so the command line is the only thing wrong in these
    // cases.
    writeConfig(config_);
    const QString c = configPath();
    const QString a = artifact();
    // In turn: the options swapped, no arguments, an extra word after --runtime-info, the artifact
    // missing, an extra word at the end, and values joined with an equals sign.
    const QList<QStringList> cases{{"--artifact", a, "--config", c},
                                   {},
                                   {"--runtime-info", "x"},
                                   {"--config", c},
                                   {"--config", c, "--artifact", a, "x"},
                                   {"--config=" + c, "--artifact=" + a}};
    for (const QStringList& arguments : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const ProgramRun run = runProgram(bootstrapProgram_, arguments, environment());
        EXPECT_EQ(run.exitCode, 64);
        EXPECT_TRUE(run.out.isEmpty());
        EXPECT_TRUE(run.err.isEmpty());
        // Stricter than expectNothingMade: not even a parent or lock directory may appear.
        EXPECT_TRUE(QDir(path("local")).isEmpty());
    }
}

// Refusals before the bootstrap's own build check, so any build runs them.
TEST_F(UpdateBootstrapTest, RefusesBadInputBeforeWritingAnything) {
    // A case runs the bootstrap itself, since some need a changed environment or a second process
    // around it. The code is the expected error line without its newline.
    struct Case {
        const char* name;
        std::function<ProgramRun()> run;
        QByteArray code;
    };
    // Works on copies, so config_ stays valid for the cases that follow. The key is replaced if
    // present and added if not.
    const auto withInstallation = [this](const char* key, const QJsonValue& value) {
        QJsonObject installation = installation_;
        installation.insert(key, value);
        QJsonObject config = config_;
        config.insert("installation", installation);
        return bootstrap(config);
    };
    const std::vector<Case> cases{
        {"relative configuration path",
         [&] {
             // The program runs with the test's root as its working directory, so this relative
             // path does lead to the file just written. The refusal is therefore about the form of
             // the path, not about a missing file.
             writeConfig(config_);
             return runProgram(bootstrapProgram_,
                               {"--config", "input/bootstrap.json", "--artifact", artifact()},
                               environment());
         },
         "bootstrap-required"},
        {"no updater root",
         [&] {
             // The remaining variables keep this environment from being empty; bootstrap() would
             // otherwise replace it with the test's full one.
             QProcessEnvironment bare = environment();
             for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) bare.remove(name);
             return bootstrap(config_, bare);
         },
         "bootstrap-required"},
        {"fourth top-level key",
         [&] {
             QJsonObject config = config_;
             config.insert("extra", 1);
             return bootstrap(config);
         },
         "bootstrap-required"},
        {"developmentPreview as text",
         [&] { return withInstallation("developmentPreview", "false"); }, "bootstrap-required"},
        {"channel beta", [&] { return withInstallation("channel", "beta"); }, "bootstrap-required"},
        {"profile inside the application",
         [&] { return withInstallation("profileDirectory", path("app/profile")); },
         "bootstrap-required"},
        {"profile without cloud.sqlite",
         [&] {
             // The database is moved aside for one run and put back, because the following cases
             // need a complete profile.
             QFile::rename(path("profile/cloud.sqlite"), path("cloud.sqlite"));
             const ProgramRun run = bootstrap();
             QFile::rename(path("cloud.sqlite"), path("profile/cloud.sqlite"));
             return run;
         },
         "profile-initialization-required"},
        {"collector running on the profile",
         [&] {
             CollectorSandbox sandbox;
             // The test's own copy of the collector runs on the same profile the configuration
             // names. Waiting until it is ready ensures the profile is in use when the bootstrap
             // looks.
             RunningCollector collector(sandbox, {"--headless", "--data-dir", path("profile")},
                                        environment(), path("app/orv-collector"));
             EXPECT_TRUE(collector.waitReady(30000)) << collector.err().toStdString();
             const ProgramRun run = bootstrap();
             // Stopped before the next case, which changes the same database.
             EXPECT_EQ(collector.terminate(), 0);
             return run;
         },
         "already-running"},
        // Last: it changes the profile for good.
        {"profile without an installation identity",
         [&] {
             // The database stays readable and only this one row goes, so the case differs from
             // the missing database above. The commit is needed for the deletion to outlast the
             // script.
             EXPECT_EQ(
                 QProcess::execute("python3", {"-c",
                                               "import sqlite3, sys\n"
                                               "db = sqlite3.connect(sys.argv[1])\n"
                                               "db.execute(\"DELETE FROM cloud_metadata WHERE "
                                               "key='installationId'\")\n"
                                               "db.commit()\n",
                                               path("profile/cloud.sqlite")}),
                 0);
             return bootstrap();
         },
         "bootstrap-required"},
    };
    // The cases share one set of directories and run in the order listed. After each, nothing of
    // the updater may exist, so a case that wrote something is caught under its own name.
    for (const Case& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        const ProgramRun run = refusal.run();
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, refusal.code + "\n");
        EXPECT_TRUE(run.out.isEmpty());
        expectNothingMade();
    }
}

// Two different refusals: a record whose digest does not belong to the artifact, and an
// application directory that differs from the release the artifact describes.
TEST_F(UpdateBootstrapTest, RefusesAnInstallationThatIsNotTheRelease) {
    if (const QString missing = commitMissing(); !missing.isEmpty())
        GTEST_SKIP() << qPrintable(missing);
    {
        QJsonObject installation = installation_;
        QJsonObject installed = installation.value("installed").toObject();
        // It has the length of a SHA-256 in hexadecimal, so the value has the right shape but is
        // not the artifact's hash.
        installed.insert("digest", QString(64, 'd'));
        installation.insert("installed", installed);
        QJsonObject config = config_;
        config.insert("installation", installation);
        const ProgramRun run = bootstrap(config);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, "bootstrap-required\n");
    }
    // The manifest lists only orv-collector, so this file is not part of the release. The run
    // below uses the unchanged configuration again, with the true digest.
    writeFile(path("app/extra"), "extra", false);
    const ProgramRun run = bootstrap();
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "verification-failed\n");
    expectNothingMade();
}

// Follows one installation from start to end: the files and modes written, the order of flushes
// and rename, a repeated run, a conflicting run, and the collector reading the result.
TEST_F(UpdateBootstrapTest, InstallsTheUpdaterInOneRename) {
    if (const QString missing = commitMissing(); !missing.isEmpty())
        GTEST_SKIP() << qPrintable(missing);
    const QString trace = path("trace.txt");
    // Without strace the installation is still checked and only the part about flush order is left
    // out.
    const bool traced = !QStandardPaths::findExecutable("strace").isEmpty();
    // The -y option prints the path behind each file descriptor, without which an fsync line would
    // show only a number. The -f option follows child processes, and the trace goes to a file so
    // that standard error stays the bootstrap's own.
    const QStringList wrapper = traced ? QStringList{"strace", "-f",  "-y", "-qq",
                                                     "-o",     trace, "-e", "trace=fsync,renameat2"}
                                       : QStringList{};
    const ProgramRun first = bootstrap(config_, {}, wrapper);
    ASSERT_EQ(first.exitCode, 0) << first.err.constData();
    EXPECT_EQ(first.out, kConfigured);

    // The runtime, byte for byte with its owner-execute bits, and the two records.
    QStringList expected = relativeEntries(runtime_);
    // The expected tree is the source runtime without the notes and with the two records.
    // Comparing complete listings also catches files that should not be there.
    expected.removeAll("UPDATER-SETUP.txt");
    expected << "installation.json"
             << "helper-runtime.json";
    expected.sort();
    EXPECT_EQ(relativeEntries(helper()), expected);
    for (const QString& relative : relativeEntries(runtime_)) {
        // The notes were not installed, and directories have no content to compare.
        if (relative == "UPDATER-SETUP.txt" || QFileInfo(runtime_ + "/" + relative).isDir())
            continue;
        SCOPED_TRACE(relative.toStdString());
        EXPECT_EQ(readAll(helper() + "/" + relative), readAll(runtime_ + "/" + relative));
        // Only the owner's execute bit must agree. The copy drops group and other bits, so the
        // full modes may differ.
        EXPECT_EQ(modeOf(helper() + "/" + relative) & 0100,
                  modeOf(runtime_ + "/" + relative) & 0100);
    }
    // Compact JSON with sorted keys, so the record must equal the installation object to the byte.
    EXPECT_EQ(readAll(helper() + "/installation.json"),
              QJsonDocument(installation_).toJson(QJsonDocument::Compact));
    EXPECT_EQ(readAll(helper() + "/helper-runtime.json"),
              QJsonDocument(QJsonObject{{"helperProtocol", "1.1.0"},
                                        {"runtime", config_.value("runtime")},
                                        {"schema", 1}})
                  .toJson(QJsonDocument::Compact));
    EXPECT_EQ(modeOf(helper() + "/installation.json"), 0600u);
    EXPECT_EQ(modeOf(helper() + "/helper-runtime.json"), 0600u);
    // An empty listing alone would not prove that the directory was made; the mode check on the
    // next line does.
    EXPECT_TRUE(QDir(state()).isEmpty());
    EXPECT_EQ(modeOf(state()), 0700u);
    EXPECT_FALSE(QFileInfo::exists(helper() + ".bootstrap-pending"));
    // The lock directory stays after a successful run; only the pending directory is gone.
    EXPECT_TRUE(QFileInfo(helper() + ".bootstrap-lock").isDir());

    // Every file and directory of the pending tree reached the disk before the one rename.
    if (traced) {
        const QString pending = helper() + ".bootstrap-pending";
        QStringList synced;
        int renames = 0;
        bool renamedLast = false;
        for (const QString& traceLine : QString::fromUtf8(readAll(trace)).split('\n')) {
            // The quotes make this match the pending directory itself as an argument, not a path
            // below it.
            if (traceLine.contains("renameat2(") && traceLine.contains('"' + pending + '"')) {
                ++renames;
                renamedLast = true;
            } else if (traceLine.contains("fsync(") && traceLine.contains(pending)) {
                // A flush inside the pending tree that comes after the rename fails here, because
                // the count is then already 1.
                EXPECT_EQ(renames, 0) << traceLine.toStdString();
                // With -y a call looks like fsync(7</root/updater.bootstrap-pending/qt.conf>).
                // Cutting from the start of the pending path up to the closing bracket leaves the
                // plain path.
                const qsizetype from = traceLine.indexOf(pending);
                synced.append(traceLine.mid(from, traceLine.indexOf('>', from) - from));
            }
        }
        EXPECT_EQ(renames, 1);
        EXPECT_TRUE(renamedLast);
        QStringList required{pending};
        // The tree now has its final name, so each entry is mapped back to the pending path it had
        // when it was flushed. Directories and both records are included, as is the pending
        // directory itself.
        for (const QString& relative : relativeEntries(helper()))
            required.append(pending + "/" + relative);
        for (const QString& entry : required)
            EXPECT_TRUE(synced.contains(entry)) << entry.toStdString();
    }

    // A second identical run changes nothing; another record is a conflict.
    const QMap<QString, QString> before = snapshot(path("local"));
    const ProgramRun second = bootstrap();
    ASSERT_EQ(second.exitCode, 0) << second.err.constData();
    EXPECT_EQ(second.out, kAlreadyConfigured);
    // Covers the whole LOCALAPPDATA directory with modification times, so even rewriting an equal
    // record or creating and removing a file beside it would show.
    EXPECT_EQ(snapshot(path("local")), before);
    {
        QJsonObject installation = installation_;
        // The written record says stable. This value differs, so the run is refused as a conflict
        // and the existing installation is left as it was.
        installation.insert("channel", "preview");
        QJsonObject config = config_;
        config.insert("installation", installation);
        const ProgramRun conflict = bootstrap(config);
        EXPECT_EQ(conflict.exitCode, 2);
        EXPECT_EQ(conflict.err, "bootstrap-conflict\n");
        EXPECT_EQ(snapshot(path("local")), before);
    }

    // The collector started on the written record finds its updater current.
    CollectorSandbox sandbox;
    // Uses the profile named in the installation record and the test's environment, whose
    // LOCALAPPDATA is where the updater was just installed.
    RunningCollector collector(sandbox, {"--headless", "--data-dir", path("profile")},
                               environment(), path("app/orv-collector"));
    ASSERT_TRUE(collector.waitReady(30000)) << collector.err().toStdString();
    const ProgramRun status =
        runProgram(path("app/orv-collector"),
                   {"--data-dir", path("profile"), "--request", "updates.status"}, environment());
    // The status answer must be a single line, and the agent version in it is the one from the
    // installation record.
    const QJsonObject result = onlyLine(status.out).value("result").toObject();
    EXPECT_EQ(result.value("installed").toObject().value("agentVersion"), "1.1.0")
        << status.out.constData();
    EXPECT_EQ(collector.terminate(), 0);
}

// A first-generation agent, and an installation object without a channel, which gets "stable".
TEST_F(UpdateBootstrapTest, AnAgentOfTheFirstGenerationGetsNoHelperRecord) {
    if (const QString missing = commitMissing(); !missing.isEmpty())
        GTEST_SKIP() << qPrintable(missing);
    QJsonObject installation = installation_;
    QJsonObject installed = installation.value("installed").toObject();
    // It differs from the helper protocol 1.1.0, so the installer skips the question to the helper
    // and leaves the second record out.
    installed.insert("agentVersion", "1.0.0");
    installation.insert("installed", installed);
    QJsonObject config = config_;
    // Removed before the object is put into the configuration, because the configuration holds its
    // own copy and would not see a later change.
    installation.remove("channel");
    config.insert("installation", installation);
    const ProgramRun run = bootstrap(config);
    ASSERT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_EQ(run.out, kConfigured);
    // Put back to build the expected record: the bootstrap fills in the missing channel before it
    // writes.
    installation.insert("channel", "stable");
    EXPECT_EQ(readAll(helper() + "/installation.json"),
              QJsonDocument(installation).toJson(QJsonDocument::Compact));
    EXPECT_FALSE(QFileInfo::exists(helper() + "/helper-runtime.json"));
}

// What a run stopped before its rename leaves keeps every later run from installing.
TEST_F(UpdateBootstrapTest, LeftoversOfAnInterruptedRunAreAConflict) {
    if (const QString missing = commitMissing(); !missing.isEmpty())
        GTEST_SKIP() << qPrintable(missing);
    // The two directories are tried one at a time, so each is shown to be enough for a conflict by
    // itself.
    for (const QString& leftover : {helper() + ".bootstrap-pending", state()}) {
        SCOPED_TRACE(leftover.toStdString());
        ASSERT_TRUE(QDir().mkpath(leftover));
        const ProgramRun run = bootstrap();
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, "bootstrap-conflict\n");
        EXPECT_FALSE(QFileInfo::exists(helper()));
        // The refused run neither fills nor removes what it found. The directory has to be cleared
        // by someone else, as the next line does.
        EXPECT_TRUE(QDir(leftover).isEmpty());
        // Without this the second round would still find the first leftover and prove nothing
        // about the state directory.
        ASSERT_TRUE(QDir(leftover).removeRecursively());
    }
}

// Each case changes a private copy of the runtime and describes it correctly, so the refusal comes
// from the rules on contents and not from a wrong description.
TEST_F(UpdateBootstrapTest, RefusesRuntimesOutsideTheRules) {
    if (const QString missing = commitMissing(); !missing.isEmpty())
        GTEST_SKIP() << qPrintable(missing);
    struct Case {
        const char* name;
        std::function<void(const QString&)> change;
    };
    const std::vector<Case> cases{
        {"collector in the runtime",
         [](const QString& runtime) {
             // Signed like the real programs, so its signature is not the reason for the refusal.
             // The name is not among those a runtime may contain.
             writeFile(runtime + "/orv-collector", "#!/bin/sh\nexit 0\n", true);
             signFile(runtime + "/orv-collector");
         }},
        {"installation.json in the runtime",
         [](const QString& runtime) { writeFile(runtime + "/installation.json", "{}", false); }},
        {"UPDATER-SETUP.txt in a subdirectory",
         [](const QString& runtime) {
             // The exception for the notes holds only at the top of the runtime. Here the file is
             // signed and appears in the description, and is still refused by its name.
             writeFile(runtime + "/lib/UPDATER-SETUP.txt", "read me", false);
             signFile(runtime + "/lib/UPDATER-SETUP.txt");
         }},
        {"2,049 library files",
         [](const QString& runtime) {
             // With the five files already there: one more than the limit.
             for (int index = 0; index < 2044; ++index)
                 writeFile(runtime + QString("/lib/libextra%1.so").arg(index), "x", false);
         }},
    };
    int number = 0;
    for (const Case& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        // A fresh copy for each case, named runtime0, runtime1 and so on, keeps one change from
        // affecting the next.
        const QString runtime = copyRuntime(QString("runtime%1").arg(number++));
        refusal.change(runtime);
        QJsonObject config = config_;
        // Computed after the change, so that hashes, sizes and the list of files match what is on
        // disk.
        config.insert("runtime", runtimeOf(runtime));
        writeConfig(config);
        // Starts the bootstrap inside the changed copy rather than the suite's, since neither the
        // arguments nor the configuration give the path of the runtime directory.
        const ProgramRun run =
            runProgram(runtime + "/orv-update-bootstrap",
                       {"--config", configPath(), "--artifact", artifact()}, environment());
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, "bootstrap-required\n");
        expectNothingMade();
    }
}

// A separate process holds the lock, as a second updater would. The run must give up with its own
// code instead of waiting or reporting a conflict.
TEST_F(UpdateBootstrapTest, AnotherUpdaterHoldingTheLockMakesItBusy) {
    if (const QString missing = commitMissing(); !missing.isEmpty())
        GTEST_SKIP() << qPrintable(missing);
    // Makes the parent in which the lock directory lies before the holder starts.
    ASSERT_TRUE(QDir().mkpath(path("local/ORVHarborlamp")));
    QProcess holder;
    holder.start(ORV_UPDATE_PROBE, {"lock", helper() + ".bootstrap-lock"});
    // The answer shows that the lock is held. Starting the bootstrap earlier would leave it open
    // which of the two gets the lock.
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    ASSERT_EQ(holder.readLine().trimmed(), R"({"result":{}})");
    const ProgramRun run = bootstrap();
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "update-busy\n");
    // The lock is taken before the pending directory is made, so a busy run leaves neither an
    // updater nor a state directory.
    expectNothingMade();
    // The holder keeps the lock while its input is open; closing it lets the process end.
    holder.closeWriteChannel();
    EXPECT_TRUE(holder.waitForFinished(10000));
}

}  // namespace orv::test
