// A scan through the collector's methods, run only inside the network namespace that
// tests/peers/netns-printers.sh makes: a Pantum answers "public", an HP only "office-ro".
#include <gtest/gtest.h>

#include <map>

#include "service/tests/service_fixture.h"

namespace orv::test {
namespace {

// Scans a small subnet through a real client and waits for the printers found. The HP answers only
// a community that the scan request does not carry, so it shows up only if the scan uses the
// credentials saved for that host; the save therefore has to come first. The addresses come from
// environment variables: a stated reason for unavailability skips the test, while a missing
// address fails it.
class ServiceDiscoveryNetnsTest : public ::testing::Test, public ServiceFixture {
protected:
    void SetUp() override {
        const QString unavailable = qEnvironmentVariable("ORV_NETNS_UNAVAILABLE");
        if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
        subnet = qEnvironmentVariable("ORV_NETNS_SUBNET");
        pantum = qEnvironmentVariable("ORV_NETNS_PANTUM");
        hp = qEnvironmentVariable("ORV_NETNS_HP");
        ASSERT_FALSE(subnet.isEmpty() || pantum.isEmpty() || hp.isEmpty());
        service = makeService();
        expectOk(service->initialize());
    }
    QString subnet;
    QString pantum;
    QString hp;
    std::unique_ptr<CollectorService> service;
};

TEST_F(ServiceDiscoveryNetnsTest, ScanFindsTheStoredPrinterThroughItsOwnAccess) {
    ASSERT_TRUE(call("printers.save",
                     {{"generation", 0},
                      {"config", QJsonObject{{"id", "front-hp"},
                                             {"name", "Front desk"},
                                             {"host", hp},
                                             {"port", 161},
                                             {"version", "2c"}}},
                      {"credentials", QJsonObject{{"version", "2c"}, {"community", "office-ro"}}}})
                    .ok());

    const QJsonObject started =
        expectOk(call("discovery.start", {{"generation", 0}, {"cidr", subnet}}));
    EXPECT_EQ(started.value("running"), true);
    // Has to follow the first start at once, while that scan is still running.
    EXPECT_EQ(call("discovery.start", {{"generation", 0}, {"cidr", subnet}}).error(),
              (Error{"busy", "Discovery is already running"}));
    QJsonObject state;
    ASSERT_TRUE(waitUntil(
        [&] {
            state = expectOk(call("discovery.state"));
            // Compared with a JSON false rather than converted, since toBool() would also read a
            // missing field as false and end the wait.
            return state.value("running") == QJsonValue(false);
        },
        15000));
    EXPECT_EQ(state.value("checked").toInt(), 2);
    EXPECT_EQ(state.value("total").toInt(), 2);
    // Keyed by host, so the order in which the printers are found does not matter.
    std::map<QString, QString> found;
    for (const QJsonValue& printer : state.value("printers").toArray())
        found[printer["host"].toString()] = printer["model"].toString();
    EXPECT_EQ(found, (std::map<QString, QString>{
                         {pantum, "Pantum BM5100ADN"},
                         {hp, "HP ETHERNET MULTI-ENVIRONMENT,ROM none,JETDIRECT,JD153"}}));
    // Cancelling after the scan has ended still succeeds, with an empty result.
    EXPECT_EQ(expectOk(call("discovery.cancel")), QJsonObject());
}

}  // namespace
}  // namespace orv::test
