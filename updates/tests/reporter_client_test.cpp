// The update client hands every status to update reporting and shows how reporting fares.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

#include "cloud/client/cloud_client.h"
#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/update_server.h"
#include "tests/support/wait.h"
#include "updates/reporting/reporter.h"
#include "updates/tests/client_fixture.h"
#include "updates/tests/scripted_transport.h"

namespace {

using orv::test::UpdateServer;

class ReportingClientTest : public orv::test::ClientFixture {
protected:
    static void SetUpTestSuite() {
        ClientFixture::SetUpTestSuite();
        if (!orv::test::testCaUnavailable().isEmpty()) orv::test::trustTestCaInProcess();
        server = new UpdateServer;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        ClientFixture::TearDownTestSuite();
    }

    static QJsonArray reports() {
        QJsonArray found;
        for (const QJsonValue& request : server->requests()) {
            if (request["path"] == "/api/updates/v1/reports") found.append(request);
        }
        return found;
    }

    static inline UpdateServer* server = nullptr;
};

TEST_F(ReportingClientTest, EveryStatusChangeIsReported) {
    ASSERT_TRUE(server->error().isEmpty()) << server->error().toStdString();
    const QString installId = "6f1c2a9e-8d4b-4c3e-9a7f-1b2c3d4e5f60";
    server->issueReportGrants("collector-token", {{"installId", installId},
                                                  {"expiresAt", kStart + kDay},
                                                  {"grantId", "grant-1"},
                                                  {"owningServer", QJsonValue::Null}});
    const QString root = QDir(temp_.path()).canonicalPath();
    orv::CredentialStore credentials(
        root + "/credentials",
        orv::makeProtectedFileBackend(root + "/credentials", root + "/credential-key"));
    orv::CloudClient cloud(false);
    orv::test::ScriptedTransport transport;
    transport.serveOthers({404, {}, {}});

    orv::updates::Config configuration = config();
    // The client makes the state directory that the reporting directory lies in.
    { auto first = makeClient(configuration, transport); }
    orv::updates::Reporter reporter(
        {directory_ + "/reporting", server->origin().toString(), installId,
         installedBuild()["target"].toString(),
         [] {
             return orv::Result<QJsonObject>(QJsonObject{{"serverUrl", server->origin().toString()},
                                                         {"token", "collector-token"},
                                                         {"collectorId", "col-1"}});
         },
         [this] { return nowMs(); }},
        credentials, cloud);
    configuration.reporter = &reporter;
    auto client = makeClient(configuration, transport);
    EXPECT_EQ(client->status()["reporting"], "unavailable");

    EXPECT_FALSE(checkNow(*client).ok());
    ASSERT_TRUE(orv::test::waitUntil([] { return !reports().isEmpty(); }, 15000));
    ASSERT_TRUE(orv::test::waitUntil([&] { return reporter.availability() == "available"; }));
    EXPECT_EQ(client->status()["reporting"], "available");

    const QJsonArray sent = reports();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0]["verified"], true);
    const QJsonObject payload = QJsonDocument::fromJson(sent[0]["body"].toString().toUtf8())
                                    .object()["envelope"]
                                    .toObject()["payload"]
                                    .toObject();
    EXPECT_EQ(payload["stage"], "idle");
    EXPECT_EQ(payload["errorCode"], client->status()["errorCode"]);
    EXPECT_EQ(payload["operationId"], QJsonValue::Null);
}

}  // namespace
