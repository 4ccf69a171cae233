// The update methods of the collector program, run as the test user: without an installation
// record, and installed with the fake update server as the trust origin, from a check to the
// hand-over to a stub update helper.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fcntl.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include "core/tests/json_helpers.h"
#include "tests/support/collector_process.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/update_server.h"
#include "tests/support/wait.h"
#include "updates/tests/metadata_peer.h"

namespace {

using orv::test::CollectorSandbox;
using orv::test::onlyLine;
using orv::test::patched;
using orv::test::RunningCollector;

const QString kTransitions = "/api/updates/v1/transitions?after=1";
const QString kCatalog = "/api/updates/v1/catalog/stable";

QJsonObject errorLine(const char* code, const char* message) {
    return {{"error", QJsonObject{{"code", code}, {"message", message}}}};
}

QJsonObject readJson(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                          : QJsonObject();
}

// The collector copied into an installation of the sandbox, which its record describes once the
// test writes it. The first start without a record makes the data directory.
class CollectorUpdatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(::geteuid(), 0u) << "the update checks must run as the unprivileged test user";
        root_ = QDir(sandbox_.root()).canonicalPath();
        helper_ = root_ + "/share/ORVHarborlamp/updater";
        state_ = root_ + "/share/ORVHarborlamp/update-state";
        for (const QString& directory : {root_ + "/app", helper_, state_}) {
            ASSERT_TRUE(QDir().mkpath(directory));
        }
        program_ = root_ + "/app/orv-collector";
        ASSERT_TRUE(QFile::copy(orv::test::collectorProgram(), program_));
        {
            RunningCollector first(sandbox_, {"--headless", "--data-dir", data()},
                                   sandbox_.environment(), program_);
            ASSERT_TRUE(first.waitReady(30000)) << first.err().toStdString();
            ASSERT_EQ(first.terminate(), 0);
        }
        identity_ =
            QJsonDocument::fromJson(run({"--runtime-info"}).out).object()["build"].toObject();
    }

    QString data() const { return root_ + "/data"; }

    orv::test::ProgramRun run(const QStringList& arguments, const QByteArray& input = {}) const {
        return sandbox_.run(program_, arguments, input, sandbox_.environment());
    }

    QJsonObject request(const QString& method, const QJsonObject& params = {}) const {
        return onlyLine(run({"--data-dir", data(), "--request", method},
                            QJsonDocument(params).toJson(QJsonDocument::Compact))
                            .out);
    }

    bool hasCommit() const { return identity_.value("sourceCommit").toString().size() == 40; }

    // The record of this installation over the trust of the key at the origin.
    void writeRecord(const orv::test::PeerKey& key, const QString& origin) const {
        QJsonObject build = identity_;
        build.remove("osVersion");
        build.remove("ipcVersion");
        build.insert("digest", QString(64, 'd'));
        const QJsonObject record{{"schema", 1},
                                 {"appDirectory", root_ + "/app"},
                                 {"profileDirectory", data()},
                                 {"helperDirectory", helper_},
                                 {"stateDirectory", state_},
                                 {"launcherRelative", "orv-settings"},
                                 {"coreRelative", "orv-collector"},
                                 {"publisherIdentity", "sha256:" + QString(64, 'a')},
                                 {"trust", orv::test::trustJson({key}, 1, origin)},
                                 {"installed", build}};
        QFile file(helper_ + "/installation.json");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
    }

    // An update helper that only records how it was started.
    void writeStubHelper() const {
        const QString path = helper_ + "/orv-update-helper";
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(
            "#!/bin/sh\n"
            "[ \"$1\" = --apply ] || exit 3\n"
            "printf '%s\\n' \"$PWD\" \"$@\" > \"" +
            (root_ + "/helper-run.txt").toUtf8() +
            ".part\"\n"
            "mv \"" +
            (root_ + "/helper-run.txt").toUtf8() + ".part\" \"" +
            (root_ + "/helper-run.txt").toUtf8() + "\"\n");
        file.close();
        ASSERT_TRUE(
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    QStringList helperRun() const {
        QFile file(root_ + "/helper-run.txt");
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    bool lockIsFree() const {
        const int fd =
            ::open(QFile::encodeName(data() + "/collector.lock").constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }

    CollectorSandbox sandbox_;
    QString root_;
    QString helper_;
    QString state_;
    QString program_;
    QJsonObject identity_;
};

TEST_F(CollectorUpdatesTest, WithoutRecordTheMethodsAnswerBootstrapRequired) {
    RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                               sandbox_.environment(), program_);
    ASSERT_TRUE(collector.waitReady(30000)) << collector.err().toStdString();
    EXPECT_EQ(
        request("updates.status"),
        (QJsonObject{{"result", QJsonObject{{"installed", identity_},
                                            {"available", QJsonArray()},
                                            {"operation", QJsonObject()},
                                            {"errorCode", "bootstrap-required"},
                                            {"reporting", "unavailable"},
                                            {"cloudFollow",
                                             QJsonObject{{"currentVersion", identity_["version"]},
                                                         {"desiredVersion", QJsonValue::Null},
                                                         {"lastContact", 0},
                                                         {"mode", "standalone"},
                                                         {"phase", "waiting"},
                                                         {"reason", "unsupported"}}}}}}));
    EXPECT_TRUE(identity_.contains("osVersion"));
    const QJsonObject required =
        errorLine("bootstrap-required", "Install the updater bootstrap to enable updates");
    const QJsonObject invalid = errorLine("invalid-input", "Invalid update request");
    EXPECT_EQ(request("updates.check"), required);
    EXPECT_EQ(request("updates.approve", {{"releaseId", QString(128, 'r')},
                                          {"sha256", QString(64, 'a')},
                                          {"requestId", "q-1"}}),
              required);
    EXPECT_EQ(request("updates.cancel", {{"operationId", "op_1"}}), required);
    EXPECT_EQ(request("updates.status", {{"x", 1}}), invalid);
    EXPECT_EQ(request("updates.approve", {{"releaseId", QString(129, 'r')},
                                          {"sha256", QString(64, 'a')},
                                          {"requestId", "q-1"}}),
              invalid);
    EXPECT_EQ(collector.terminate(), 0);
}

TEST_F(CollectorUpdatesTest, StartupHealthOfTheDataDirectory) {
    if (!hasCommit())
        GTEST_SKIP() << "this build has no source commit (configure as scripts/setup.sh does)";
    const QList<orv::test::PeerKey> keys = orv::test::makeKeys({"k1"});
    ASSERT_EQ(keys.size(), 1);
    writeRecord(keys[0], "https://127.0.0.1:9");
    const auto healthy = [&] {
        RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                                   sandbox_.environment(), program_);
        EXPECT_TRUE(collector.waitReady(30000)) << collector.err().toStdString();
        const QJsonObject status = request("updates.status")["result"].toObject();
        EXPECT_EQ(status["installed"].toObject()["agentVersion"], "1.0.0");
        EXPECT_FALSE(status.contains("errorCode") && status["errorCode"] == "bootstrap-required");
        EXPECT_EQ(request("updates.status", {{"x", 1}}),
                  errorLine("invalid-input", "Invalid update request"));
        EXPECT_EQ(collector.terminate(), 0);
        return status["installedHealthy"];
    };
    EXPECT_EQ(healthy(), true);
    // A printer whose stored secret is gone: the collector still starts, but unhealthy.
    const QString config = QString::fromUtf8(QJsonDocument(QJsonObject{{"id", "p1"},
                                                                       {"name", "Printer p1"},
                                                                       {"host", "127.0.0.1"},
                                                                       {"port", 9},
                                                                       {"version", "2c"}})
                                                 .toJson(QJsonDocument::Compact));
    QProcess shell;
    shell.start("/usr/bin/sqlite3", {data() + "/printers.sqlite",
                                     "INSERT INTO printers(id,config) VALUES('p1','" + config +
                                         "');INSERT INTO native_credentials VALUES('p1','printer_" +
                                         QString(32, 'a') + "');"});
    ASSERT_TRUE(shell.waitForFinished(10000));
    ASSERT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
    EXPECT_EQ(healthy(), false);
}

// The road of a local update: check, approval, download, and about 100 ms after "ready" the
// hand-over: the stub helper runs with --apply and the operation id in the helper directory, the
// collector ends and frees its lock, and the operation waits for the helper in "quiescing".
TEST_F(CollectorUpdatesTest, ApprovedReleaseIsHandedToTheUpdateHelper) {
    if (!hasCommit())
        GTEST_SKIP() << "this build has no source commit (configure as scripts/setup.sh does)";
    if (const QString why = orv::test::testCaUnavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    orv::test::UpdateServer server;
    ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
    const QList<orv::test::PeerKey> keys = orv::test::makeKeys({"k1"});
    ASSERT_EQ(keys.size(), 1);
    const auto artifact = server.addArtifact(300000, 5);
    const QJsonObject release =
        orv::test::peerRelease({{"sha256", artifact.sha256}, {"size", artifact.size}});
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString catalog = orv::test::metadataPeer(QJsonObject{{"op", "catalog"},
                                                                {"signer", keys[0].signer()},
                                                                {"sequence", 5},
                                                                {"issuedAt", now - 1000},
                                                                {"expiresAt", now + 86400000},
                                                                {"releases", QJsonArray{release}}})
                                .toObject()
                                .value("envelope")
                                .toString();
    server.script(kTransitions, {{"status", 200}, {"body", R"({"transitions":[]})"}});
    server.script(kCatalog, {{"status", 200}, {"body", catalog}});
    writeRecord(keys[0], server.origin().toString());
    writeStubHelper();

    RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                               sandbox_.environment(), program_);
    ASSERT_TRUE(collector.waitReady(30000)) << collector.err().toStdString();
    const qint64 pid = collector.processId();
    const QJsonObject checked = request("updates.check");
    ASSERT_TRUE(checked.contains("result")) << orv::test::compact(checked).toStdString();
    EXPECT_EQ(checked["result"].toObject()["cloudFollow"].toObject()["mode"], "standalone");
    const QJsonObject approved =
        request("updates.approve",
                {{"releaseId", release["id"]}, {"sha256", artifact.sha256}, {"requestId", "q1"}});
    ASSERT_TRUE(approved.contains("result")) << orv::test::compact(approved).toStdString();
    const QString id = approved["result"].toObject()["id"].toString();
    ASSERT_FALSE(id.isEmpty()) << orv::test::compact(approved).toStdString();

    EXPECT_EQ(collector.waitForExit(30000), 0) << collector.err().toStdString();
    ASSERT_TRUE(orv::test::waitUntil([&] { return !helperRun().isEmpty(); }, 5000));
    EXPECT_EQ(helperRun(), (QStringList{helper_, "--apply", id}));
    const QJsonObject operation = readJson(state_ + "/operation.json");
    EXPECT_EQ(operation["phase"], "quiescing");
    const QJsonObject receipt = operation["quiesce"].toObject();
    EXPECT_EQ(receipt["operationId"], id);
    EXPECT_EQ(receipt["processes"].toArray().first().toObject()["pid"].toInteger(), pid);
    EXPECT_TRUE(lockIsFree());
    // The next start meets the operation the helper has not taken over and refuses.
    EXPECT_EQ(onlyLine(run({"--headless", "--data-dir", data()}).err),
              errorLine("recovery-required", "Update recovery is required before startup"));
}

}  // namespace
