/*
 * Builds a complete signed installation once per suite and gives each test a private copy to run
 * the bootstrap on. The suite setup makes keys, strips and signs the programs, reads the build
 * record from the bootstrap itself, packs the release artifact and lets the collector create a
 * profile. That order matters, because the build record feeds the helper's answer, the manifest
 * and each test's configuration, and hashes are taken after signing. The static members hold these
 * shared results, while the per-test setup copies application, profile and artifact and builds a
 * valid configuration for tests to alter. Programs are then started with a small environment of
 * their own.
 */
#include "update-bootstrap/tests/bootstrap_fixture.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>

#include "updates/metadata/trust.h"
#include "updates/tests/metadata_peer.h"

namespace orv::test {
namespace {

// Runs a build tool for at most two minutes. A failure is recorded but does not stop the caller,
// which gets whatever was printed. The output is trimmed, so a pin or a JSON answer can be used
// without its trailing newline.
QByteArray tool(const QString& program, const QStringList& arguments,
                const QString& workingDirectory = {}) {
    QProcess process;
    if (!workingDirectory.isEmpty()) process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(120000)) << qPrintable(program);
    EXPECT_EQ(process.exitCode(), 0)
        << qPrintable(program) << " " << process.readAllStandardError().constData();
    return process.readAllStandardOutput().trimmed();
}

QString sha256Of(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Only the last directory of the path is set to 0700; parents that had to be created keep the
// default mode. A failed assertion returns from this helper, not from its caller.
void makePrivateDirectory(const QString& path) {
    ASSERT_TRUE(QDir().mkpath(path)) << qPrintable(path);
    ASSERT_TRUE(
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

// A program of this build, stripped and signed as a release build makes it.
void installProgram(const QString& from, const QString& to) {
    ASSERT_TRUE(QFile::copy(from, to)) << qPrintable(to);
    // The file must be owner-writable before strip rewrites it. Signing is left to the caller and
    // has to follow, since a signature made earlier would cover other bytes.
    ASSERT_TRUE(QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    tool("strip", {to});
}

}  // namespace

QString BootstrapTest::commitMissing() {
    // Only the length is tested: 40 characters is a full SHA-1 commit name in hexadecimal. Tests
    // that must get past the build check skip themselves with the text below.
    if (build_.value("sourceCommit").toString().size() == 40) return {};
    return "this build has no source commit (configure as scripts/setup.sh does)";
}

void BootstrapTest::SetUpTestSuite() {
    ASSERT_NE(::geteuid(), 0u) << "ownership checks must run as the unprivileged test user";
    suite_ = new QTemporaryDir;
    ASSERT_TRUE(suite_->isValid());
    // Resolves symbolic links in the temporary path, so the paths derived from it are in canonical
    // form.
    const QString base = QDir(suite_->path()).canonicalPath();
    // Two separate roles: the first key goes into the trust document, the second signs the
    // programs and gives the publisher pin.
    const QList<PeerKey> keys = makeKeys({"trust", "publisher"});
    ASSERT_EQ(keys.size(), 2);
    trust_ = updates::trustToJson(trustOf({keys[0]}, 1));
    publisherKey_ = base + "/publisher.pem";
    writeFile(publisherKey_, keys[1].privatePem.toUtf8(), false);
    pin_ = QString::fromUtf8(tool(ORV_PUBLISHER_SIGN, {"pin", publisherKey_}));

    runtime_ = base + "/runtime";
    makePrivateDirectory(runtime_);
    makePrivateDirectory(runtime_ + "/lib");
    bootstrapProgram_ = runtime_ + "/orv-update-bootstrap";
    installProgram(ORV_UPDATE_BOOTSTRAP, bootstrapProgram_);
    signFile(bootstrapProgram_);
    // The record comes from the program's own answer rather than from build settings, so the files
    // made below agree with what the bootstrap reports. An empty record stops the setup here,
    // before anything is derived from it.
    build_ = QJsonDocument::fromJson(tool(bootstrapProgram_, {"--runtime-info"}))
                 .object()
                 .value("build")
                 .toObject();
    ASSERT_FALSE(build_.isEmpty());
#ifdef ORV_UPDATE_HELPER
    installProgram(ORV_UPDATE_HELPER, runtime_ + "/orv-update-helper");
#else
    // A stand-in until the build has the update helper: it answers as the helper will.
    const QJsonObject helperAnswer{
        {"appVersion", build_.value("version")}, {"build", build_}, {"helperProtocol", "1.1.0"}};
    // The script prints the fixed answer for exactly one argument, --runtime-info, and exits with
    // 64 for any other command line.
    writeFile(runtime_ + "/orv-update-helper",
              "#!/bin/sh\n[ \"$#\" = 1 ] && [ \"$1\" = --runtime-info ] || exit 64\nprintf "
              "'%s\\n' '" +
                  QJsonDocument(helperAnswer).toJson(QJsonDocument::Compact) + "'\nexit 0\n",
              true);
#endif
    // The settings launcher is not built yet: a signed stand-in.
    writeFile(runtime_ + "/orv-settings", "#!/bin/sh\nexit 0\n", true);
    // Filler under a library name, not a loadable library. The loop below signs it as it does the
    // programs.
    writeFile(runtime_ + "/lib/libQt6Core.so.6.4.2", QByteArray(70000, 'q'), false);
    // This file and the notes are left unsigned: the installer copies qt.conf without a publisher
    // check and skips the notes.
    writeFile(runtime_ + "/qt.conf", "[Paths]\nPrefix=.\n", false);
    writeFile(runtime_ + "/UPDATER-SETUP.txt", "read me", false);
    for (const char* name : {"orv-update-helper", "orv-settings", "lib/libQt6Core.so.6.4.2"})
        signFile(runtime_ + "/" + name);

    // The application: the collector, its release artifact with the manifest first, and the
    // profile its first start makes.
    const QString app = base + "/app";
    makePrivateDirectory(app);
    installProgram(collectorProgram(), app + "/orv-collector");
    signFile(app + "/orv-collector");
    // Read after stripping and signing, so the size and hash in the manifest describe the bytes
    // that end up in the artifact.
    const QByteArray collector = readAll(app + "/orv-collector");
    const QJsonObject manifest{
        {"build", QJsonObject{{"version", build_.value("version")},
                              {"sourceCommit", build_.value("sourceCommit")},
                              {"target", build_.value("target")}}},
        {"entries", QJsonArray{QJsonObject{{"path", "orv-collector"},
                                           {"type", "file"},
                                           {"size", collector.size()},
                                           {"sha256", sha256Of(collector)}}}}};
    const QString release = base + "/release";
    makePrivateDirectory(release);
    writeFile(release + "/update-manifest.json",
              QJsonDocument(manifest).toJson(QJsonDocument::Compact), false);
    ASSERT_TRUE(QFile::copy(app + "/orv-collector", release + "/orv-collector"));
    // Run inside the release directory, so the members have bare names, in the order given here.
    // Owner and group are recorded as 0 whatever user runs the tests.
    tool("tar",
         {"--format=ustar", "--owner=0", "--group=0", "--numeric-owner", "-cf",
          base + "/artifact.tar", "update-manifest.json", "orv-collector"},
         release);
    // Hash of the whole archive, which the installation record carries as the installed digest.
    digest_ = sha256Of(readAll(base + "/artifact.tar"));

    CollectorSandbox sandbox;
    {
        // The inner scope ends the collector before its data directory is copied, so the profile
        // is taken from a stopped process that exited with 0.
        RunningCollector first(sandbox, {"--headless", "--data-dir", sandbox.dataDirectory()},
                               sandbox.environment());
        ASSERT_TRUE(first.waitReady(30000)) << first.err().toStdString();
        ASSERT_EQ(first.terminate(), 0);
    }
    copyTree(sandbox.dataDirectory(), base + "/profile");
}

void BootstrapTest::TearDownTestSuite() {
    // Deleting the object removes the directory. The pointer may still be null if the setup
    // stopped at its first assertion, and deleting null does nothing.
    delete suite_;
    suite_ = nullptr;
}

void BootstrapTest::SetUp() {
    ASSERT_TRUE(case_.isValid());
    root_ = QDir(case_.path()).canonicalPath();
    const QString base = QDir(suite_->path()).canonicalPath();
    // The targets must not exist yet: cp would otherwise put the copy inside them, as app/app.
    copyTree(base + "/app", path("app"));
    copyTree(base + "/profile", path("profile"));
    // local serves as LOCALAPPDATA and starts empty, which tests use to see whether a run wrote
    // anything. input must exist before the artifact is copied into it.
    for (const char* name : {"input", "local", "home", "run", "config", "share"})
        makePrivateDirectory(path(name));
    ASSERT_TRUE(QFile::copy(base + "/artifact.tar", artifact()));
    ASSERT_TRUE(QFile::setPermissions(artifact(), QFile::ReadOwner | QFile::WriteOwner));

    // The installed record is the build record with two more fields. Version 1.1.0 makes the
    // bootstrap write the helper record; a test that wants none sets another version.
    QJsonObject installed = build_;
    installed.insert("digest", digest_);
    installed.insert("agentVersion", "1.1.0");
    installation_ = {{"schema", 1},
                     {"appDirectory", path("app")},
                     {"profileDirectory", path("profile")},
                     {"helperDirectory", helper()},
                     {"stateDirectory", state()},
                     {"launcherRelative", "orv-settings"},
                     {"coreRelative", "orv-collector"},
                     {"publisherIdentity", pin_},
                     {"trust", trust_},
                     {"installed", installed},
                     {"developmentPreview", false},
                     {"channel", "stable"}};
    // The configuration has exactly these three top-level keys. The runtime description is
    // computed from the suite's directory, so a test that changes a copy must describe that copy
    // anew.
    config_ = {{"schema", 1}, {"installation", installation_}, {"runtime", runtimeOf(runtime_)}};
}

QProcessEnvironment BootstrapTest::environment() const {
    // Starts empty instead of inheriting, so apart from PATH the programs see only directories of
    // this test.
    QProcessEnvironment environment;
    environment.insert("PATH", qEnvironmentVariable("PATH"));
    environment.insert("HOME", path("home"));
    environment.insert("XDG_RUNTIME_DIR", path("run"));
    environment.insert("XDG_CONFIG_HOME", path("config"));
    environment.insert("XDG_DATA_HOME", path("share"));
    environment.insert("LOCALAPPDATA", path("local"));
    return environment;
}

void BootstrapTest::writeConfig(const QJsonObject& configuration) const {
    QFile::remove(configPath());
    writeFile(configPath(), QJsonDocument(configuration).toJson(QJsonDocument::Compact), false);
}

ProgramRun BootstrapTest::bootstrap(const QJsonObject& configuration,
                                    const QProcessEnvironment& environment,
                                    const QStringList& wrapper) const {
    // An empty object or environment stands for the test's own, so neither can be passed on as
    // truly empty through this method.
    writeConfig(configuration.isEmpty() ? config_ : configuration);
    return runProgram(bootstrapProgram_, {"--config", configPath(), "--artifact", artifact()},
                      environment.isEmpty() ? this->environment() : environment, wrapper);
}

// Runs a program to its end and collects exit code and output. It does not judge the result, so
// callers check the code themselves; a program that cannot be started gives a default result.
ProgramRun BootstrapTest::runProgram(const QString& program, const QStringList& arguments,
                                     const QProcessEnvironment& environment,
                                     const QStringList& wrapper,
                                     const QString& workingDirectory) const {
    QProcess process;
    QProcessEnvironment runEnvironment = environment;
    if (!wrapper.isEmpty()) {
        // LeakSanitizer stops the world through ptrace, which a tracer already holds.
        const QString options = runEnvironment.value("ASAN_OPTIONS");
        // Appended to options already set, so abort_on_error=1 becomes
        // abort_on_error=1:detect_leaks=0.
        runEnvironment.insert("ASAN_OPTIONS", options.isEmpty() ? QString("detect_leaks=0")
                                                                : options + ":detect_leaks=0");
    }
    process.setProcessEnvironment(runEnvironment);
    process.setWorkingDirectory(workingDirectory.isEmpty() ? root_ : workingDirectory);
    if (wrapper.isEmpty()) {
        process.start(program, arguments);
    } else {
        // The wrapper's own arguments come first, then the program and its arguments: strace -f
        // becomes strace -f program --config and so on.
        process.start(wrapper.first(), wrapper.mid(1) + QStringList{program} + arguments);
    }
    ProgramRun run;
    if (!process.waitForStarted(10000)) return run;
    // The program sees end of input at once, so one that reads standard input cannot wait for
    // more.
    process.closeWriteChannel();
    run.finished = process.waitForFinished(240000);
    // A program still running after four minutes is killed and reaped. It then counts as crashed
    // and gets -1 below, with finished left false.
    if (!run.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

void BootstrapTest::expectNothingMade() const {
    // The lock directory is not in this list, because a run refused as busy or as a conflict may
    // leave it behind, and a lock holder may have made it.
    for (const QString& made : {helper(), helper() + ".bootstrap-pending", state()})
        EXPECT_FALSE(QFileInfo::exists(made)) << qPrintable(made);
}

QString BootstrapTest::copyRuntime(const QString& name) const {
    const QString copy = path(name);
    copyTree(runtime_, copy);
    return copy;
}

// Describes a runtime directory as the configuration expects it, with size, hash and owner-execute
// bit per file. For the suite's runtime that is five files: the library, the three programs and
// qt.conf. Directories are not listed.
QJsonObject BootstrapTest::runtimeOf(const QString& directory) {
    QJsonArray files;
    const QDir root(directory);
    QDirIterator walk(directory, QDir::Files | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
    QStringList paths;
    while (walk.hasNext()) paths.append(root.relativeFilePath(walk.next()));
    paths.sort();
    for (const QString& relative : paths) {
        // Only the notes at the top are left out, as in the installer's walk. Notes in a
        // subdirectory are listed like other files.
        if (relative == "UPDATER-SETUP.txt") continue;
        const QString full = directory + "/" + relative;
        const QByteArray content = readAll(full);
        files.append(QJsonObject{{"executable", QFileInfo(full).permission(QFile::ExeOwner)},
                                 {"path", relative},
                                 {"sha256", sha256Of(content)},
                                 {"size", content.size()},
                                 {"type", "file"}});
    }
    // Unlike the manifest's build object, this one carries the sequence and not the target.
    return {{"build", QJsonObject{{"version", build_.value("version")},
                                  {"sourceCommit", build_.value("sourceCommit")},
                                  {"sequence", build_.value("sequence")}}},
            {"files", files}};
}

void BootstrapTest::signFile(const QString& file) {
    // Success is this exact answer, not just exit code 0. A failure is recorded and the caller
    // goes on.
    EXPECT_EQ(tool(ORV_PUBLISHER_SIGN, {"sign", publisherKey_, file}), R"({"result":{}})");
}

void BootstrapTest::writeFile(const QString& file, const QByteArray& content, bool executable) {
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(file);
    out.write(content);
    out.close();
    // Sets 0700 or 0600 explicitly, so the mode does not depend on the umask of the test run.
    ASSERT_TRUE(out.setPermissions(QFile::ReadOwner | QFile::WriteOwner |
                                   (executable ? QFile::ExeOwner : QFile::Permissions())));
}

QByteArray BootstrapTest::readAll(const QString& file) {
    QFile in(file);
    // A file that cannot be opened reads as empty without failing the test.
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

void BootstrapTest::copyTree(const QString& from, const QString& to) {
    // Archive mode keeps permissions, times and links, so the copied programs stay executable. The
    // double dash ends the options before the paths.
    tool("cp", {"-a", "--", from, to});
}

}  // namespace orv::test
