// The cloud methods over the real registration manager and cloud client, against the fake cloud
// service: events after each forwarded call, the cloud.state members the service adds, and
// replies of calls the service's destruction cuts short.
#include <gtest/gtest.h>

#include <optional>

#include "service/collector_service.h"
#include "service/tests/service_fixture.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/wait.h"

namespace orv::test {
namespace {

class ServiceCloudTest : public ::testing::Test, public ServiceFixture {
protected:
    static void SetUpTestSuite() {
        if (!testCaUnavailable().isEmpty()) trustTestCaInProcess();
    }
    void SetUp() override {
        ASSERT_TRUE(fake.error().isEmpty()) << fake.error().toStdString();
        service = makeService(nullptr, &recorder);
        ASSERT_TRUE(service->initialize().ok());
        client();
    }
    QJsonObject login() const {
        return {{"generation", 0},
                {"serverUrl", fake.url().toString() + "/"},
                {"username", "u"},
                {"password", "p"}};
    }
    // The names of the cloud and access events received, in order.
    QStringList cloudEvents() const {
        QStringList names;
        for (int i = 0; i < events("cloud.changed").size(); ++i) names << "cloud.changed";
        for (int i = 0; i < events("access.changed").size(); ++i) names << "access.changed";
        return names;
    }

    FakeCloud fake;
    std::unique_ptr<CollectorService> service;
};

TEST_F(ServiceCloudTest, SignsInThroughTheLocalMethods) {
    const Result<QJsonObject> signedIn = call("cloud.login", login());
    ASSERT_TRUE(signedIn.ok()) << signedIn.error().message.toStdString();
    EXPECT_EQ(signedIn.value()["customers"].toArray().size(), 1);
    ASSERT_TRUE(waitUntil([&] { return events("access.changed").size() == 1; }));
    EXPECT_EQ(events("cloud.changed").size(), 1);

    const Result<QJsonObject> state = call("cloud.state");
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state.value()["authenticated"], true);
    EXPECT_EQ(state.value()["authenticatedServerUrl"], fake.url().toString());
    EXPECT_EQ(state.value()["authenticatedUsername"], "u");
    EXPECT_EQ(state.value()["generation"], 0);
    EXPECT_EQ(state.value()["syncing"], false);
    EXPECT_FALSE(state.value()["installationId"].toString().isEmpty());
    EXPECT_EQ(state.value()["pending"], 0);

    // A refused refresh announces only the access change.
    fake.script("GET /api/collector-session", {{"status", 500}}, 1);
    EXPECT_EQ(call("cloud.refreshCustomers", {{"generation", 0}}).error().code, "http-500");
    ASSERT_TRUE(waitUntil([&] { return events("access.changed").size() == 2; }));
    EXPECT_EQ(events("cloud.changed").size(), 1);

    // A refused sign-in still announces both.
    EXPECT_EQ(
        call("cloud.login", {{"generation", 0}, {"serverUrl", "http://localhost"}}).error().code,
        "invalid-server-url");
    ASSERT_TRUE(waitUntil([&] { return events("access.changed").size() == 3; }));
    EXPECT_EQ(events("cloud.changed").size(), 2);
    EXPECT_EQ(call("cloud.state").value()["authenticated"], false);

    EXPECT_EQ(call("cloud.login", {{"serverUrl", fake.url().toString()}}).error().code,
              "stale-generation");
}

TEST_F(ServiceCloudTest, SignsOutThroughTheLocalMethods) {
    ASSERT_TRUE(call("cloud.login", login()).ok());
    ASSERT_TRUE(waitUntil([&] { return events("access.changed").size() == 1; }));
    const Result<QJsonObject> signedOut = call("cloud.logout", {{"generation", 0}});
    ASSERT_TRUE(signedOut.ok()) << signedOut.error().message.toStdString();
    EXPECT_EQ(signedOut.value(), QJsonObject({{"loggedOut", true}}));
    // Once from the access change, once for the call.
    ASSERT_TRUE(waitUntil([&] { return events("access.changed").size() == 3; }));
    EXPECT_EQ(events("cloud.changed").size(), 2);

    const QJsonObject state = call("cloud.state").value();
    EXPECT_EQ(state["authenticated"], false);
    EXPECT_EQ(state["enabled"], false);
    EXPECT_TRUE(state["nextSync"].isNull());
    ASSERT_TRUE(waitUntil(
        [&] { return fake.requests("POST /api/collector-session/logout").size() == 1; }));
    const QJsonObject sent = fake.requests("POST /api/collector-session/logout")[0].toObject();
    EXPECT_TRUE(sent["headers"]["Authorization"].toString().startsWith("Bearer sess-"));
    EXPECT_EQ(sent["body"], "{}");
}

TEST_F(ServiceCloudTest, ACallCutShortByTheServicesEndIsAnsweredStopped) {
    fake.script("POST /api/login", {{"delay", 1}}, 1);
    std::optional<Result<QJsonObject>> answer;
    client().call("cloud.login", login(),
                  [&](Result<QJsonObject> result) { answer = std::move(result); });
    ASSERT_TRUE(waitUntil([&] { return !fake.requests().isEmpty(); }));
    // Sign-in holds the registration: printer changes wait.
    EXPECT_EQ(call("printers.save", {{"generation", 0}}).error(),
              (Error{"busy", "Cloud setup or sync is running"}));
    EXPECT_EQ(call("cloud.refreshCustomers", {{"generation", 0}}).error(),
              (Error{"busy", "Another cloud setup operation is running"}));
    service.reset();
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->error(), (Error{"stopped", "Collector stopped"}));
}

}  // namespace
}  // namespace orv::test
