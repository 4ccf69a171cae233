#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include "tests/support/collector_process.h"
#include "tests/support/installed_collector_fixture.h"
#include "tests/support/update_server.h"
#include "tests/support/wait.h"

namespace orv::test {

// This build's collector (A) installed, stripped and signed, beside the real, signed update
// helper that makes it the current agent, with the update server as the trust origin; the next
// build (B: the same objects linked with a newer identity) stripped and signed for release.
// The test program names the programs: ORV_NEXT_COLLECTOR with ORV_NEXT_VERSION,
// ORV_UPDATE_HELPER_PROGRAM, ORV_UPDATE_BOOTSTRAP_PROGRAM and ORV_PUBLISHER_SIGN.
class HelperReleaseTest : public InstalledCollectorTest {
protected:
    // Far above what an apply with its health runs takes, even on a busy machine.
    static constexpr int kApplyMs = 240000;
    static constexpr int kStartMs = 60000;

    static QByteArray readAll(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static QJsonObject readJson(const QString& path) {
        return QJsonDocument::fromJson(readAll(path)).object();
    }

    static QString sha256Of(const QByteArray& bytes) {
        return QString::fromLatin1(
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }

    static QByteArray tool(const QString& program, const QStringList& arguments,
                           const QString& workingDirectory = {}) {
        QProcess process;
        if (!workingDirectory.isEmpty()) process.setWorkingDirectory(workingDirectory);
        process.start(program, arguments);
        EXPECT_TRUE(process.waitForFinished(120000)) << qPrintable(program);
        EXPECT_EQ(process.exitCode(), 0)
            << qPrintable(program) << " " << process.readAllStandardError().constData();
        return process.readAllStandardOutput().trimmed();
    }

    static bool writeFile(const QString& path, const QByteArray& content, bool executable) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        file.write(content);
        file.close();
        return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner |
                                   (executable ? QFile::ExeOwner : QFile::Permissions()));
    }

    // A program that ends by itself, given up to two minutes.
    static ProgramRun runProgram(const QString& program, const QStringList& arguments,
                                 const QProcessEnvironment& environment) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        ProgramRun run;
        if (!process.waitForStarted(10000)) return run;
        process.closeWriteChannel();
        run.finished =
            process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit;
        if (!run.finished) {
            process.kill();
            process.waitForFinished(5000);
        }
        run.exitCode = process.exitCode();
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError();
        return run;
    }

    static nlink_t linksOf(const QString& path) {
        struct stat status {};
        return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_nlink : 0;
    }

    // The processes of this user whose program lies under the prefix: the collectors and helpers
    // the programs under test started without the test.
    static QList<pid_t> processesUnder(const QString& prefix) {
        QList<pid_t> found;
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool number = false;
            const pid_t pid = pid_t(entry.toInt(&number));
            if (!number) continue;
            const QString program = QFile::symLinkTarget("/proc/" + entry + "/exe");
            if (program == prefix || program.startsWith(prefix + "/") ||
                program.startsWith(prefix + ".")) {
                found.append(pid);
            }
        }
        return found;
    }

    void SetUp() override {
        InstalledCollectorTest::SetUp();
        if (HasFatalFailure()) return;
        if (const QString why = roadUnavailable(); !why.isEmpty()) {
            GTEST_SKIP() << why.toStdString();
        }
        server_ = std::make_unique<UpdateServer>();
        ASSERT_TRUE(server_->error().isEmpty()) << server_->error().toStdString();
        keys_ = makeKeys({"k1"});
        ASSERT_EQ(keys_.size(), 1);
        publisherKey_ = root_ + "/publisher.pem";
        ASSERT_EQ(QProcess::execute("openssl",
                                    {"genpkey", "-algorithm", "ed25519", "-out", publisherKey_}),
                  0);
        pin_ = QString::fromUtf8(tool(ORV_PUBLISHER_SIGN, {"pin", publisherKey_}));
        ASSERT_TRUE(pin_.startsWith("sha256:")) << pin_.toStdString();

        // Both builds as a release makes them; A replaces the plain copy the fixture installed.
        ASSERT_TRUE(QDir().mkpath(root_ + "/builds"));
        buildA_ = root_ + "/builds/orv-collector-a";
        buildB_ = root_ + "/builds/orv-collector-b";
        ASSERT_NO_FATAL_FAILURE(releaseProgram(collectorProgram(), buildA_));
        ASSERT_NO_FATAL_FAILURE(releaseProgram(ORV_NEXT_COLLECTOR, buildB_));
        ASSERT_TRUE(QFile::remove(program_));
        ASSERT_TRUE(QFile::copy(buildA_, program_));
        nextBuild_ = QJsonDocument::fromJson(tool(buildB_, {"--runtime-info"}))
                         .object()
                         .value("build")
                         .toObject();
        ASSERT_EQ(nextBuild_.value("version"), ORV_NEXT_VERSION);
        ASSERT_GT(nextBuild_.value("sequence").toInteger(),
                  identity_.value("sequence").toInteger());
        ASSERT_NE(nextBuild_.value("sourceCommit"), identity_.value("sourceCommit"));
        ASSERT_NO_FATAL_FAILURE(installHelperDirectory());
        ASSERT_NO_FATAL_FAILURE(writeInstallation());
    }

    void TearDown() override {
        // Whatever the programs under test left running in the installation ends with the test.
        for (const pid_t pid : processesUnder(root_)) ::kill(pid, SIGTERM);
        if (!waitUntil([&] { return processesUnder(root_).isEmpty(); }, 30000)) {
            for (const pid_t pid : processesUnder(root_)) ::kill(pid, SIGKILL);
        }
    }

    // A copy of the program, stripped and signed with the publisher's key.
    void releaseProgram(const QString& from, const QString& to) const {
        ASSERT_TRUE(QFile::copy(from, to)) << qPrintable(to);
        ASSERT_TRUE(
            QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        tool("strip", {to});
        sign(to);
    }

    void sign(const QString& file) const {
        EXPECT_EQ(tool(ORV_PUBLISHER_SIGN, {"sign", publisherKey_, file}), R"({"result":{}})");
    }

    // The updater directory the bootstrap installs: the real helper and bootstrap, the launcher
    // (a stand-in unless the test program names ORV_SETTINGS_LAUNCHER), all signed, and their
    // description.
    void installHelperDirectory() const {
        ASSERT_NO_FATAL_FAILURE(
            releaseProgram(ORV_UPDATE_HELPER_PROGRAM, helper_ + "/orv-update-helper"));
        ASSERT_NO_FATAL_FAILURE(
            releaseProgram(ORV_UPDATE_BOOTSTRAP_PROGRAM, helper_ + "/orv-update-bootstrap"));
#ifdef ORV_SETTINGS_LAUNCHER
        ASSERT_NO_FATAL_FAILURE(releaseProgram(ORV_SETTINGS_LAUNCHER, helper_ + "/orv-settings"));
#else
        ASSERT_TRUE(writeFile(helper_ + "/orv-settings", "#!/bin/sh\nexit 0\n", true));
        sign(helper_ + "/orv-settings");
#endif
        QJsonArray files;
        for (const char* name : {"orv-settings", "orv-update-bootstrap", "orv-update-helper"}) {
            const QByteArray content = readAll(helper_ + "/" + name);
            files.append(QJsonObject{{"executable", true},
                                     {"path", name},
                                     {"sha256", sha256Of(content)},
                                     {"size", content.size()},
                                     {"type", "file"}});
        }
        const QJsonObject build{{"version", identity_.value("version")},
                                {"sourceCommit", identity_.value("sourceCommit")},
                                {"sequence", identity_.value("sequence")}};
        ASSERT_TRUE(
            writeFile(helper_ + "/helper-runtime.json",
                      compact({{"schema", 1},
                               {"helperProtocol", "1.1.0"},
                               {"runtime", QJsonObject{{"build", build}, {"files", files}}}}),
                      false));
    }

    // installation.json as the bootstrap writes it: build A installed with the current agent.
    void writeInstallation() const {
        QJsonObject installed = identity_;
        installed.insert("digest", QString(64, 'd'));
        installed.insert("agentVersion", "1.1.0");
        const QJsonObject record{{"schema", 1},
                                 {"appDirectory", root_ + "/app"},
                                 {"profileDirectory", data()},
                                 {"helperDirectory", helper_},
                                 {"stateDirectory", state_},
                                 {"launcherRelative", "orv-settings"},
                                 {"coreRelative", "orv-collector"},
                                 {"publisherIdentity", pin_},
                                 {"trust", trustJson({keys_[0]}, 1, server_->origin().toString())},
                                 {"installed", installed}};
        ASSERT_TRUE(writeFile(helper_ + "/installation.json", compact(record), false));
    }

    // The release artifact of a program, packed by GNU tar behind its manifest.
    QString pack(const QString& program, const QString& version, const QString& sourceCommit,
                 const QString& name) const {
        const QString folder = root_ + "/builds/" + name;
        EXPECT_TRUE(QDir().mkpath(folder));
        EXPECT_TRUE(QFile::copy(program, folder + "/orv-collector"));
        const QByteArray content = readAll(folder + "/orv-collector");
        const QJsonObject manifest{
            {"build", QJsonObject{{"version", version},
                                  {"sourceCommit", sourceCommit},
                                  {"target", identity_.value("target")}}},
            {"entries", QJsonArray{QJsonObject{{"path", "orv-collector"},
                                               {"type", "file"},
                                               {"size", content.size()},
                                               {"sha256", sha256Of(content)}}}}};
        EXPECT_TRUE(writeFile(folder + "/update-manifest.json", compact(manifest), false));
        const QString archive = folder + ".tar";
        tool("tar",
             {"--format=ustar", "--owner=0", "--group=0", "--numeric-owner", "-cf", archive,
              "update-manifest.json", "orv-collector"},
             folder);
        return archive;
    }

    // The archive as the one release of the stable catalogue, signed now.
    Published release(const QString& archive, const QString& id, const QString& version,
                      qint64 sequence, const QString& sourceCommit) {
        server_->reset();
        const UpdateServer::Artifact artifact = server_->addArtifactFile(archive);
        const QJsonObject record = peerRelease(
            {{"id", id},
             {"version", version},
             {"sequence", sequence},
             {"sourceCommit", sourceCommit},
             {"channel", "stable"},
             {"sha256", artifact.sha256},
             {"size", artifact.size},
             {"publisherPolicy", QJsonObject{{"mode", "qualified"}, {"identity", pin_}}}});
        serveCatalog(*server_, keys_[0], {record});
        return {record, artifact};
    }

    // Build B released on the server.
    Published releaseB() {
        const QString version = nextBuild_.value("version").toString();
        const QString commit = nextBuild_.value("sourceCommit").toString();
        return release(pack(buildB_, version, commit, "release-b"), "r-b", version,
                       nextBuild_.value("sequence").toInteger(), commit);
    }

    // The running collector's check and approval of the release (under the request id, by
    // default one of the release's own); the operation's id.
    QString approve(const Published& published, const QString& requestId = {}) const {
        const QJsonObject checked = request("updates.check");
        EXPECT_TRUE(checked.contains("result")) << compact(checked).toStdString();
        const QJsonObject approved =
            request("updates.approve",
                    {{"releaseId", published.release["id"]},
                     {"sha256", published.artifact.sha256},
                     {"requestId", requestId.isEmpty() ? "q-" + published.release["id"].toString()
                                                       : requestId}});
        const QString id = approved["result"].toObject()["id"].toString();
        EXPECT_FALSE(id.isEmpty()) << compact(approved).toStdString();
        return id;
    }

    // The installed collector (A unless updated) approves the release and hands it over to a
    // stand-in of the helper that records how it was started; what `prepare` asks of the
    // collector comes first. The operation's id, empty when the approval failed.
    QString handOverToStandIn(const Published& published,
                              const std::function<void()>& prepare = {}) {
        EXPECT_TRUE(QFile::remove(helper_ + "/orv-update-helper"));
        writeStubHelper();
        QString id;
        {
            RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                                       sandbox_.environment(), program_);
            EXPECT_TRUE(collector.waitReady(kStartMs)) << collector.err().toStdString();
            if (prepare) prepare();
            id = approve(published);
            if (id.isEmpty()) return {};
            EXPECT_EQ(collector.waitForExit(kApplyMs), 0) << collector.err().toStdString();
        }
        EXPECT_TRUE(waitUntil([&] { return !helperRun().isEmpty(); }, kStartMs));
        return id;
    }

    // The real helper in the stand-in's place.
    void putRealHelperBack() const {
        const QString helperProgram = helper_ + "/orv-update-helper";
        QFile::remove(helperProgram);
        releaseProgram(ORV_UPDATE_HELPER_PROGRAM, helperProgram);
    }

    // The installed collector (A unless updated) approves the release and quits for the
    // hand-over; then the helper ends and the operation it leaves is answered.
    QJsonObject updateTo(const Published& published, QString& id) {
        {
            RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                                       sandbox_.environment(), program_);
            EXPECT_TRUE(collector.waitReady(kStartMs)) << collector.err().toStdString();
            id = approve(published);
            if (id.isEmpty()) return {};
            EXPECT_EQ(collector.waitForExit(kApplyMs), 0) << collector.err().toStdString();
        }
        const QString helperProgram = helper_ + "/orv-update-helper";
        EXPECT_TRUE(waitUntil(
            [&] {
                const QString phase = operation().value("phase").toString();
                return operation().value("id") == id && phase != "quiescing" &&
                       processesUnder(helperProgram).isEmpty();
            },
            kApplyMs))
            << compact(operation()).toStdString();
        return operation();
    }

    QJsonObject operation() const { return readJson(state_ + "/operation.json"); }

    // The status a collector started without the test answers once it is up.
    QJsonObject runningStatus() const {
        QJsonObject status;
        waitUntil(
            [&] {
                status = request("updates.status");
                return status.contains("result");
            },
            kStartMs);
        return status.value("result").toObject();
    }

    // Asks the collector the helper started to quit and waits until it has.
    void stopCollector() const {
        EXPECT_FALSE(processesUnder(root_ + "/app").isEmpty());
        EXPECT_EQ(request("runtime.quit").value("result").toObject().value("stopping"), true);
        EXPECT_TRUE(waitUntil([&] { return processesUnder(root_ + "/app").isEmpty(); }, kStartMs));
    }

    std::unique_ptr<UpdateServer> server_;
    QList<PeerKey> keys_;
    QString publisherKey_;
    QString pin_;
    QString buildA_;
    QString buildB_;
    QJsonObject nextBuild_;
};

}  // namespace orv::test
