// Cloud printer support through the real collector: orv-collector --request against the fake
// cloud service, trusted through the test CA in the system store.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QUuid>

#include "tests/support/collector_process.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/peer_env.h"
#include "tests/support/wait.h"

namespace orv {
namespace {

using test::CollectorSandbox;
using test::FakeCloud;
using test::onlyLine;
using test::RunningCollector;
using test::waitUntil;

// Method and path joined as FakeCloud keys them, used both to list the requests it received and to
// script its answer.
const QString kAccess = "POST /api/printer-support/access";
// The colour printer of the setup peer answers this community, which only the cloud provisions.
const QString kColourModel = "Colour MFP 400,ROM none,EEPROM CLR40001";

// Keeps the owner, group and other bits. Qt also reports what the current user may do, and without
// the mask a file of mode 0600 would not compare equal to ReadOwner | WriteOwner.
int modeOf(const QString& path) {
    return int(QFileInfo(path).permissions() &
               (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                QFile::ExeOther));
}

// Each test gets its own fake cloud, sandbox and running collector. The helpers talk to that
// collector by starting the program again as a short-lived client, so a test sees what a caller on
// the command line would see.
class CollectorPrinterSupportTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString unavailable = test::testCaUnavailable();
        // The skip returns from SetUp, so no collector is started and the pointer stays null.
        if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
        ASSERT_TRUE(cloud.error().isEmpty()) << cloud.error().toStdString();
        collector = std::make_unique<RunningCollector>(sandbox);
        ASSERT_TRUE(collector->waitReady());
    }
    // Runs after a skipped or failed SetUp as well, hence the null check. The expected exit code
    // of 0 makes a collector that crashed during a test fail here, even if the test's own checks
    // passed.
    void TearDown() override {
        if (collector) {
            EXPECT_EQ(collector->terminate(), 0);
        }
    }

    // Runs one client process with the parameters as JSON on its standard input and returns its
    // whole reply, holding either "result" or "error". Tests that expect a refusal use this one
    // directly.
    QJsonObject request(const QString& method, const QJsonObject& params = {}) const {
        const auto run = sandbox.run({"--request", method, "--data-dir", sandbox.dataDirectory()},
                                     QJsonDocument(params).toJson(QJsonDocument::Compact));
        return onlyLine(run.out);
    }
    // For calls that must succeed. An error reply is recorded as a failure with its text but does
    // not stop the test, and the caller then gets an empty object.
    QJsonObject result(const QString& method, const QJsonObject& params = {}) const {
        const QJsonObject reply = request(method, params);
        EXPECT_TRUE(reply.contains("result"))
            << method.toStdString() << " " << QJsonDocument(reply).toJson().constData();
        return reply.value("result").toObject();
    }
    void signIn() const {
        result("cloud.login", {{"generation", 0},
                               {"serverUrl", cloud.url().toString()},
                               {"username", "u"},
                               {"password", "p"}});
    }
    // Returns the raw reply so that tests can tell "updated" true from false. The customer c1
    // named here is the one the access request must carry later.
    QJsonObject prepare() const {
        return request("cloud.printerSupport.prepare", {{"generation", 0}, {"customerId", "c1"}});
    }
    QString supportDirectory() const { return sandbox.dataDirectory() + "/printer-support"; }
    // The name starts with the SHA-256 of the server address in hex, so the files of different
    // servers stay apart. The address has to be the very text signIn sends, or the digest names
    // another file.
    QString supportFile(const QString& kind) const {
        const QByteArray digest =
            QCryptographicHash::hash(cloud.url().toString().toUtf8(), QCryptographicHash::Sha256)
                .toHex();
        return supportDirectory() + "/" + QString::fromLatin1(digest) + "-" + kind + ".json";
    }

    // The setup peer's printer, whose model the signed catalogue brands; empty without it.
    QString printerHost() const {
        // A non-empty reason means the peer could not be set up. The empty host returned then is
        // what the tests take as their sign to skip.
        const QString unavailable = test::peerValue("setup-printer", "SETUP_UNAVAILABLE");
        if (!unavailable.isEmpty()) return {};
        return test::peerValue("setup-printer", "SETUP_HOST");
    }
    // Sets up the cloud side, signs in and fetches the catalogue, in that order: the profiles have
    // to be in place before prepare asks for them. The return type is void because the gtest
    // ASSERT macros need it.
    void provisionColourAccess() {
        const QJsonObject connection{{"port", 161}, {"version", "2c"}};
        // No criteria at all, so the generic profile names no model of its own.
        const QJsonObject empty{{"models", QJsonArray()},
                                {"families", QJsonArray()},
                                {"objectIdPrefixes", QJsonArray()}};
        // The second profile matches the peer's exact model string under a brand made up for the
        // test. A detection that reports "Cloudbrand" has therefore used this catalogue.
        const QJsonArray profiles{
            QJsonObject{{"id", "generic"},
                        {"brand", "Generic"},
                        {"modelLabel", "Standard printer"},
                        {"match", empty},
                        {"connection", connection},
                        {"readerId", "generic"}},
            QJsonObject{{"id", "cloud-colour"},
                        {"brand", "Cloudbrand"},
                        {"modelLabel", "Colour MFP 400"},
                        {"match", QJsonObject{{"models", QJsonArray{kColourModel}},
                                              {"families", QJsonArray()},
                                              {"objectIdPrefixes", QJsonArray()}}},
                        {"connection", connection},
                        {"readerId", "generic"}}};
        // The id, revision and port come back in the stored index, where a test compares them. The
        // community must not.
        const QJsonObject access{
            {"accessId", "colour-access"},
            {"revision", 4},
            {"port", 161},
            {"credentials", QJsonObject{{"version", "2c"}, {"community", "colour"}}}};
        cloud.printerSupport({{"profiles", profiles}, {"entries", QJsonArray{access}}});
        signIn();
        ASSERT_EQ(prepare(), (QJsonObject{{"result", QJsonObject{{"updated", true}}}}));
    }
    // Blocks until the detection has ended. The request id is the handle by which another process
    // can cancel it.
    QJsonObject detect(const QString& host, const QString& requestId) const {
        return request("printers.detect",
                       {{"generation", 0}, {"host", host}, {"requestId", requestId}});
    }
    // A detection running in a process of its own.
    std::unique_ptr<QProcess> startDetection(const QString& host, const QString& requestId) const {
        // The sandbox's run returns only with the finished result, so a detection that has to be
        // cancelled midway needs a process that is merely started.
        auto process = std::make_unique<QProcess>();
        // Same environment as the other client runs, so this process belongs to the same sandbox.
        process->setProcessEnvironment(sandbox.environment());
        process->start(test::collectorProgram(),
                       {"--request", "printers.detect", "--data-dir", sandbox.dataDirectory()});
        process->write(
            QJsonDocument(QJsonObject{{"generation", 0}, {"host", host}, {"requestId", requestId}})
                .toJson(QJsonDocument::Compact));
        // Closing the channel marks the end of the parameters. Qt closes it only after the
        // buffered data has been written, so nothing is cut off.
        process->closeWriteChannel();
        return process;
    }
    static QString newRequestId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

    // Members are destroyed in reverse order: the collector goes first, while its directory and
    // the server it talks to still exist. Moving it above them would break that.
    FakeCloud cloud;
    CollectorSandbox sandbox;
    std::unique_ptr<RunningCollector> collector;
};

TEST_F(CollectorPrinterSupportTest, PreparedAfterSignInUnderTheSessionToken) {
    signIn();
    EXPECT_EQ(prepare(), (QJsonObject{{"result", QJsonObject{{"updated", true}}}}));
    const QJsonArray manifests = cloud.requests("GET /api/printer-support/manifest");
    const QJsonArray catalogs = cloud.requests("POST /api/printer-support/catalog");
    ASSERT_EQ(manifests.size(), 1);
    ASSERT_EQ(catalogs.size(), 1);
    // Both requests have to carry the same session token, so the catalogue is fetched under the
    // login that fetched the manifest.
    EXPECT_TRUE(manifests[0]["headers"]["Authorization"].toString().startsWith("Bearer sess-"));
    EXPECT_EQ(catalogs[0]["headers"]["Authorization"], manifests[0]["headers"]["Authorization"]);
    // Revision 0 is sent because a fresh sandbox holds no catalogue yet.
    EXPECT_EQ(catalogs[0]["body"], R"({"revision":0})");
    // Owner read and write only, 0600. The directory below has the execute bit as well, 0700,
    // without which it could not be entered.
    EXPECT_EQ(modeOf(supportFile("trust")), int(QFile::ReadOwner | QFile::WriteOwner));
    EXPECT_EQ(modeOf(supportFile("catalog")), int(QFile::ReadOwner | QFile::WriteOwner));
    EXPECT_EQ(modeOf(supportDirectory()),
              int(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // The second call finds nothing newer: it reports no update, and the catalogue count stays at
    // one, so it was not downloaded again.
    EXPECT_EQ(prepare(), (QJsonObject{{"result", QJsonObject{{"updated", false}}}}));
    EXPECT_EQ(cloud.requests("POST /api/printer-support/catalog").size(), 1);
}

TEST_F(CollectorPrinterSupportTest, DetectionUsesTheAccessTheCloudProvisions) {
    const QString host = printerHost();
    if (host.isEmpty()) GTEST_SKIP() << "the setup printer needs root";
    provisionColourAccess();
    const QString detectionId = newRequestId();
    const QJsonObject detection = detect(host, detectionId).value("result").toObject();
    EXPECT_EQ(detection.value("brand"), "Cloudbrand");
    EXPECT_EQ(detection.value("model"), kColourModel);

    const QJsonArray sent = cloud.requests(kAccess);
    ASSERT_EQ(sent.size(), 1);
    const QJsonObject body = QJsonDocument::fromJson(sent[0]["body"].toString().toUtf8()).object();
    // keys() is sorted, so the expected list is alphabetical. Any additional field sent to the
    // cloud fails here.
    EXPECT_EQ(body.keys(),
              (QStringList{"customerId", "endpoint", "installationId", "proof", "requestId"}));
    EXPECT_EQ(body["endpoint"], host);
    EXPECT_EQ(body["customerId"], "c1");
    const QJsonObject state = result("cloud.state");
    EXPECT_EQ(body["installationId"], state["installationId"]);
    const QString requestId = body["requestId"].toString();
    // The access request has an id of its own, so the detection's id is not passed on to the
    // cloud.
    EXPECT_NE(requestId, detectionId);
    // The round trip proves a lower-case UUID without braces. Text that is no UUID parses to the
    // null one, prints as zeros and so differs.
    EXPECT_EQ(requestId, QUuid::fromString(requestId).toString(QUuid::WithoutBraces).toLower());
    const QJsonObject proof = body["proof"].toObject();
    // In Base64, 44 characters hold 32 bytes and 88 hold 64, the padding included.
    EXPECT_EQ(proof["publicKey"].toString().size(), 44);
    EXPECT_EQ(proof["signature"].toString().size(), 88);
    EXPECT_TRUE(proof["issuedAt"].isDouble());
    EXPECT_EQ(state["installationPublicKey"], proof["publicKey"]);

    // The index names the secret and keeps the community out.
    const QString accessFile = supportDirectory() + "/access.json";
    EXPECT_EQ(modeOf(accessFile), int(QFile::ReadOwner | QFile::WriteOwner));
    QFile file(accessFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The closing quote matters: the access id "colour-access" may appear in the file, while the
    // bare value "colour" may not.
    EXPECT_FALSE(text.contains("colour\""));
    const QJsonObject access = QJsonDocument::fromJson(text).object();
    // The index has two levels: a 64-digit hex scope, then the printer's address, which leads to
    // the list of entries.
    ASSERT_EQ(access.size(), 1);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(access.keys().at(0)).hasMatch());
    const QJsonObject scoped = access.begin()->toObject();
    EXPECT_EQ(scoped.keys(), QStringList{host});
    const QJsonArray entries = scoped[host].toArray();
    ASSERT_EQ(entries.size(), 1);
    const QJsonObject stored = entries[0].toObject();
    // The exact set of fields keeps the credentials out. Only credentialRef leads to them.
    EXPECT_EQ(stored.keys(), (QStringList{"accessId", "credentialRef", "port", "revision"}));
    EXPECT_TRUE(QRegularExpression("^printer_access_[0-9a-f]{32}$")
                    .match(stored["credentialRef"].toString())
                    .hasMatch());
    EXPECT_EQ(stored["accessId"], "colour-access");
    EXPECT_EQ(stored["port"], 161);
    EXPECT_EQ(stored["revision"], 4);
}

TEST_F(CollectorPrinterSupportTest, RefusedAccessEndsTheDetection) {
    const QString host = printerHost();
    if (host.isEmpty()) GTEST_SKIP() << "the setup printer needs root";
    provisionColourAccess();
    // A first detection has to succeed so that there is an index the refused one could damage.
    ASSERT_TRUE(detect(host, newRequestId()).contains("result"));
    QFile file(supportDirectory() + "/access.json");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    // Closed here and opened again later, so the second read starts at the beginning of whatever
    // file is there by then.
    file.close();

    // An expiry 302 seconds away, a little over five minutes, makes the access reply fail its
    // verification.
    cloud.printerSupport({{"expiresInMs", 302000}});
    const QJsonObject refused = detect(host, newRequestId());
    EXPECT_EQ(refused.value("error").toObject(),
              (QJsonObject{{"code", "invalid-response"},
                           {"message", "Printer access settings could not be verified"}}));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // A refused reply leaves the stored access byte for byte as it was.
    EXPECT_EQ(file.readAll(), before);
}

TEST_F(CollectorPrinterSupportTest, CancelledDetectionAbortsTheStalledAccessRequest) {
    const QString host = printerHost();
    if (host.isEmpty()) GTEST_SKIP() << "the setup printer needs root";
    provisionColourAccess();
    // The answer is held back so that the detection is still waiting on the cloud when the
    // cancellation comes.
    cloud.script(kAccess, {{"hold", 30}}, 1);
    const QString detectionId = newRequestId();
    const std::unique_ptr<QProcess> running = startDetection(host, detectionId);
    // Cancelling before the request has arrived could end the detection without any access
    // request, and there would be no aborted one to find below.
    ASSERT_TRUE(waitUntil([&] { return cloud.requests(kAccess).size() == 1; }, 20000));

    // The cancel call itself succeeds with an empty result. The error goes to the process that is
    // waiting for the detection.
    EXPECT_TRUE(result("printers.cancelDetection", {{"generation", 0}, {"requestId", detectionId}})
                    .isEmpty());
    ASSERT_TRUE(running->waitForFinished(15000));
    EXPECT_EQ(onlyLine(running->readAllStandardOutput()).value("error").toObject(),
              (QJsonObject{{"code", "cancelled"}, {"message", "Printer detection cancelled"}}));
    // Polled, because the server may notice the dropped connection only after the client process
    // has ended.
    EXPECT_TRUE(waitUntil([&] {
        for (const QJsonValue& entry : cloud.requests()) {
            if (entry["aborted"].toBool() && entry["path"] == "/api/printer-support/access") {
                return true;
            }
        }
        return false;
    }));
    // Printer support is free again at once.
    const QJsonObject next = detect(host, newRequestId());
    EXPECT_EQ(next.value("result").toObject().value("brand"), "Cloudbrand");
}

}  // namespace
}  // namespace orv
