/*
 * Builds one installation caught partway through an update, and runs the probe program against it.
 * The suite set-up makes two keys: the first signs catalogues, and the second signs programs
 * through a key file on disk. SetUp then works in a fixed order, because each step feeds the next:
 * the candidate is signed, its files are hashed into a manifest, the archive is packed, the
 * archive's digest goes into the release, and the release goes into the operation. Tests then
 * change the JSON files through the helpers here and call installer() to see what the probe makes
 * of them.
 */
#include "update-helper/tests/helper_installation_fixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryFile>

#include "core/build_info.h"
#include "core/tests/json_helpers.h"
#include "tests/support/collector_process.h"
#include "updates/metadata/operation_rules.h"

namespace orv::test {

namespace {

// Failures are recorded with EXPECT, so the caller goes on with whatever the tool printed. The
// output is trimmed so that it can be compared exactly or passed on as an argument, as the pin is.
QString runTool(const QString& program, const QStringList& arguments,
                const QString& workingDirectory = {}) {
    QProcess process;
    if (!workingDirectory.isEmpty()) process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(60000)) << qPrintable(program);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
    return QString::fromUtf8(process.readAllStandardOutput().trimmed());
}

QString sha256Of(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Owns the publisher's private key on disk. QTemporaryFile deletes its file when destroyed, so
// publisherKeyFile_ names a real file only while this object lives.
std::unique_ptr<QTemporaryFile> keyFile;

}  // namespace

void HelperInstallationTest::SetUpTestSuite() {
    keys_ = makeKeys({"k1", "publisher"});
    ASSERT_EQ(keys_.size(), 2);
    keyFile = std::make_unique<QTemporaryFile>();
    ASSERT_TRUE(keyFile->open());
    keyFile->write(keys_[1].privatePem.toUtf8());
    // The signing tool is another process that opens the file by name; without the flush the key
    // could still sit in this process's buffer.
    keyFile->flush();
    publisherKeyFile_ = keyFile->fileName();
    pin_ = runTool(ORV_PUBLISHER_SIGN, {"pin", publisherKeyFile_});
}

// publisherKeyFile_ and pin_ keep their old text after this, but the key file is gone, so nothing
// can be signed until the next suite set-up.
void HelperInstallationTest::TearDownTestSuite() {
    keyFile.reset();
    keys_.clear();
}

// Version 1.1.0 with sequence 1 lies just below the default candidate, 1.2.0 with sequence 2. The
// digest and commit are filler of the right lengths, 64 and 40 characters.
QJsonObject HelperInstallationTest::installedBuild() {
    return {{"product", "collector"},
            {"target", build_info::target},
            {"architecture", build_info::architecture},
            {"version", "1.1.0"},
            {"sequence", 1},
            {"digest", QString(64, 'c')},
            {"sourceCommit", QString(40, 'e')},
            {"runtimeMajor", 6},
            {"storageVersion", 2},
            {"ipcVersion", 1},
            {"osVersion", "6.1.0"},
            {"agentVersion", "1.0.0"}};
}

void HelperInstallationTest::signProgram(const QString& file) {
    EXPECT_EQ(runTool(ORV_PUBLISHER_SIGN, {"sign", publisherKeyFile_, file}), R"({"result":{}})");
}

// Text that does not parse as a JSON object comes back as an empty object, not as a failure.
QJsonObject HelperInstallationTest::readJson(const QString& file) {
    return QJsonDocument::fromJson(readAll(file)).object();
}

// A failed ASSERT leaves only this function; the caller goes on unless it checks for fatal
// failures. The file ends readable and writable by its owner alone.
void HelperInstallationTest::writeJson(const QString& file, const QJsonObject& object) const {
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(file);
    out.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
    out.close();
    ASSERT_TRUE(out.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
}

// The peer returns the signed envelope as text, which is parsed here. It lasts one day, 86400000
// ms: issued at the default 1799999940000, it expires at 1800086340000, so it is still valid at
// kNow, 1800000000000.
QJsonObject HelperInstallationTest::catalogEnvelope(const QJsonArray& releases,
                                                    const QJsonArray& withdrawn,
                                                    qint64 issuedAt) const {
    const QJsonObject answer = metadataPeer(QJsonObject{{"op", "catalog"},
                                                        {"signer", keys_[0].signer()},
                                                        {"sequence", 5},
                                                        {"issuedAt", issuedAt},
                                                        {"expiresAt", issuedAt + 86400000},
                                                        {"releases", releases},
                                                        {"withdrawn", withdrawn}})
                                   .toObject();
    return QJsonDocument::fromJson(answer.value("envelope").toString().toUtf8()).object();
}

void HelperInstallationTest::SetUp() {
    HelperTreeTest::SetUp();
    for (const char* name :
         {"app", "ORVHarborlamp", "ORVHarborlamp/updater", "ORVHarborlamp/update-state",
          "ORVHarborlamp/update-state/staging", "src", "src/lib"}) {
        makeDirectory(name);
    }
    writeFile("app/readme", "old build");
    // Only the candidate has a library and only the old application has a readme, so the two trees
    // differ in more than the program.
    writeFile("src/lib/libx.so.1", QByteArray(5000, 'x'), 0644);
    QString version = "1.2.0";
    QString sourceCommit = QString(40, 'b');
    qint64 sequence = 2;
    QString channel = "stable";
    QJsonObject installed = installedBuild();
    if (realCollector_) {
        // The same program serves as old application and as candidate, so only the records can
        // tell the two builds apart.
        ASSERT_TRUE(QFile::copy(collectorProgram(), path("app/orv-collector")));
        ASSERT_TRUE(QFile::copy(collectorProgram(), path("src/orv-collector")));
        ProgramRun info =
            sandbox_.run(path("app/orv-collector"), {"--runtime-info"}, {}, sandbox_.environment());
        build_ = QJsonDocument::fromJson(info.out).object().value("build").toObject();
        if (build_.value("sourceCommit").toString().size() != 40) {
            GTEST_SKIP() << "this build has no source commit (configure as scripts/setup.sh does)";
        }
        // The first start creates the profile. The collector must have ended before SetUp goes on,
        // so that no running process is left holding the profile.
        RunningCollector first(sandbox_, {"--headless", "--data-dir", path("profile")},
                               sandbox_.environment(), path("app/orv-collector"));
        ASSERT_TRUE(first.waitReady(60000)) << first.err().toStdString();
        ASSERT_EQ(first.terminate(30000), 0);
        version = build_.value("version").toString();
        sourceCommit = build_.value("sourceCommit").toString();
        sequence = build_.value("sequence").toInteger();
        channel = "preview";
        // The release carries the real build's version and sequence, so the installed record is
        // put at 0.0.1 and 0 to make it the older one. installRealCollector() later undoes this.
        installed.insert("version", "0.0.1");
        installed.insert("sequence", 0);
    } else {
        makeDirectory("profile");
        makeDirectory("profile/sub");
        writeFile("profile/printers.sqlite", "printers");
        writeFile("profile/sub/notes", "notes");
        writeFile("app/orv-collector", "#!/bin/sh\necho old\n", 0755);
        writeFile("src/orv-collector", "#!/bin/sh\necho new\n", 0755);
    }
    // Signing comes before hashing, so the manifest and archive describe the program as it is once
    // signed.
    signProgram(path("src/orv-collector"));

    QJsonArray entries;
    for (const char* name : {"orv-collector", "lib/libx.so.1"}) {
        const QByteArray content = readAll(path("src/") + name);
        entries.append(QJsonObject{{"path", name},
                                   {"type", "file"},
                                   {"size", content.size()},
                                   {"sha256", sha256Of(content)}});
    }
    const QJsonObject manifest{{"build", QJsonObject{{"version", version},
                                                     {"sourceCommit", sourceCommit},
                                                     {"target", build_info::target}}},
                               {"entries", entries}};
    writeFile("src/update-manifest.json", QJsonDocument(manifest).toJson(QJsonDocument::Compact));
    // Running inside src keeps the member names relative, matching the manifest's paths. Owner and
    // group are fixed at 0, so the archive does not carry the test user's ids.
    runTool("tar",
            {"--format=ustar", "--owner=0", "--group=0", "--numeric-owner", "-cf", artifactPath(),
             "update-manifest.json", "orv-collector", "lib"},
            path("src"));
    // The manifest was needed only for packing; src is left holding just the candidate's own
    // files.
    QFile::remove(path("src/update-manifest.json"));
    ASSERT_TRUE(QFile::setPermissions(artifactPath(), QFile::ReadOwner | QFile::WriteOwner));
    // Read only once tar has finished, since the release's size and digest must match these exact
    // bytes.
    const QByteArray artifact = readAll(artifactPath());

    release_ =
        peerRelease({{"id", "r-1"},
                     {"version", version},
                     {"sequence", sequence},
                     {"channel", channel},
                     {"sourceCommit", sourceCommit},
                     {"sha256", sha256Of(artifact)},
                     {"size", artifact.size()},
                     {"publisherPolicy", QJsonObject{{"mode", "qualified"}, {"identity", pin_}}}});
    ASSERT_FALSE(release_.isEmpty());

    record_ = {{"schema", 1},
               {"appDirectory", path("app")},
               {"profileDirectory", path("profile")},
               {"helperDirectory", path("ORVHarborlamp/updater")},
               {"stateDirectory", path("ORVHarborlamp/update-state")},
               {"launcherRelative", "orv-settings"},
               {"coreRelative", "orv-collector"},
               {"publisherIdentity", pin_},
               {"trust", trustJson({keys_[0]}, 2)},
               {"installed", installed}};
    writeJson(installationPath(), record_);
    // highestSequence 5 equals the sequence catalogEnvelope() signs, and the accepted time is one
    // minute before kNow. A test that changes one side must keep the other in mind.
    writeJson(
        statePath("state.json"),
        {{"trust", trustJson({keys_[0]}, 2)},
         {"channels", QJsonObject{{channel, QJsonObject{{"highestSequence", 5},
                                                        {"lastAcceptedTimeMs", kAccepted}}}}}});
    // The digest, target and catalogue all come from release_, and the quiesce receipt repeats the
    // id op-1. Changing one alone makes the operation contradict itself.
    setOperation({{"id", "op-1"},
                  {"releaseId", "r-1"},
                  {"digest", release_.value("sha256")},
                  {"requestId", "req-1"},
                  {"current", updates::buildRecord(installed, true)},
                  {"target", updates::buildRecord(release_, false)},
                  {"actor", "local-user"},
                  {"phase", "quiescing"},
                  {"backupReference", QJsonValue::Null},
                  {"writesResumed", false},
                  {"release", release_},
                  {"catalogEnvelope", catalogEnvelope({release_})},
                  {"catalogAcceptedAtMs", kAccepted},
                  {"quiesce", QJsonObject{{"operationId", "op-1"}, {"processes", QJsonArray{}}}}});
}

// Options must precede the path, because the probe stops reading them at the first argument
// without "--". With options --hold and step verify the result is: installer --now 1800000000000
// --hold PATH verify. A second --now among the options wins, as it is read later.
QStringList HelperInstallationTest::installerArguments(const QStringList& steps,
                                                       const QStringList& options) const {
    return QStringList{"installer", "--now", QString::number(kNow)} + options +
           QStringList{installationPath()} + steps;
}

// The collector's homes (where its profile keeps its key) plus the installation's LOCALAPPDATA.
QProcessEnvironment HelperInstallationTest::probeEnvironment() const {
    QProcessEnvironment environment = sandbox_.environment();
    environment.insert("LOCALAPPDATA", root_);
    return environment;
}

ProbeRun HelperInstallationTest::installer(const QStringList& steps, const QStringList& options,
                                           const QStringList& wrapper) const {
    const QStringList arguments = installerArguments(steps, options);
    QProcess process;
    process.setProcessEnvironment(probeEnvironment());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (wrapper.isEmpty()) {
        process.start(ORV_HELPER_PROBE, arguments);
    } else {
        // The wrapper's first word is the program to start; its other words come before the
        // probe's path and arguments, so the wrapper launches the probe itself.
        process.start(wrapper.first(), wrapper.mid(1) + QStringList{ORV_HELPER_PROBE} + arguments);
    }
    if (!process.waitForStarted(10000)) return {};
    // The probe with --hold waits for its standard input to close; left open, it would run into
    // the time limit below.
    process.closeWriteChannel();
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished(5000);
        // A timeout gives the same default result as a failed start, after the process has been
        // killed and reaped.
        return {};
    }
    return {process.exitCode(), process.readAllStandardOutput().trimmed()};
}

// Needs a SetUp with realCollector_, which fills build_ and leaves this copy of the program
// unsigned. The record and the operation are both rewritten, so they agree on the current build.
void HelperInstallationTest::installRealCollector() {
    signProgram(path("app/orv-collector"));
    QJsonObject installed = installedBuild();
    for (const char* key : {"version", "sequence", "sourceCommit"}) {
        installed.insert(key, build_.value(key));
    }
    record_.insert("installed", installed);
    writeJson(installationPath(), record_);
    setOperation(patched(operation(), {{"current", orv::updates::buildRecord(installed, true)}}));
}

}  // namespace orv::test
