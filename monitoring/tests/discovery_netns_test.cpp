#include <gtest/gtest.h>

#include <map>

#include <QJsonArray>
#include <QTest>

#include "monitoring/discovery.h"
#include "monitoring/snmp_client.h"
#include "monitoring/tests/qt_print.h"

// Runs inside the network namespace that tests/peers/netns-printers.sh makes, where a Pantum and
// an HP printer answer SNMP on two private addresses of one /30.
namespace orv {
namespace {

class DiscoveryNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString unavailable = qEnvironmentVariable("ORV_NETNS_UNAVAILABLE");
        if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
        subnet = qEnvironmentVariable("ORV_NETNS_SUBNET");
        pantum = qEnvironmentVariable("ORV_NETNS_PANTUM");
        hp = qEnvironmentVariable("ORV_NETNS_HP");
        ASSERT_FALSE(subnet.isEmpty() || pantum.isEmpty() || hp.isEmpty());
    }

    static bool waitIdle(const Discovery& discovery) {
        return QTest::qWaitFor([&] { return !discovery.state().value("running").toBool(); }, 15000);
    }

    QString subnet;
    QString pantum;
    QString hp;
    SnmpClient client;
};

TEST_F(DiscoveryNetnsTest, FindsBothPrintersOfTheSubnet) {
    Discovery discovery(client);
    const Result<QJsonObject> started = discovery.start(subnet, "public");
    ASSERT_TRUE(started.ok()) << started.error().message.toStdString();
    EXPECT_TRUE(started.value().value("running").toBool());
    EXPECT_EQ(discovery.start(subnet, "public").error(),
              (Error{"busy", "Discovery is already running"}));
    ASSERT_TRUE(waitIdle(discovery));

    const QJsonObject state = discovery.state();
    EXPECT_EQ(state.value("checked").toInt(), 2);
    EXPECT_EQ(state.value("total").toInt(), 2);
    EXPECT_EQ(state.value("active").toInt(), 0);
    EXPECT_EQ(state.value("pending").toInt(), 0);
    std::map<QString, QString> found;
    for (const QJsonValue& printer : state.value("printers").toArray()) {
        found[printer["host"].toString()] = printer["model"].toString();
    }
    const std::map<QString, QString> expected = {
        {pantum, "Pantum BM5100ADN"},
        {hp, "HP ETHERNET MULTI-ENVIRONMENT,ROM none,JETDIRECT,JD153"},
    };
    EXPECT_EQ(found, expected);
}

TEST_F(DiscoveryNetnsTest, CancelStopsTheScanAndANewOneStartsAtOnce) {
    Discovery discovery(client);
    // The /24 around the printers: the other addresses have no route inside the namespace.
    const QString wide = pantum.section('.', 0, 2) + ".0/24";
    ASSERT_TRUE(discovery.start(wide, "public").ok());
    QTest::qWait(300);
    discovery.cancel();
    const QJsonObject cancelled = discovery.state();
    EXPECT_FALSE(cancelled.value("running").toBool());
    EXPECT_EQ(cancelled.value("total").toInt(), 254);
    EXPECT_LT(cancelled.value("checked").toInt(), 254);
    EXPECT_EQ(cancelled.value("active").toInt(), 0);
    EXPECT_EQ(cancelled.value("pending").toInt(), 0);
    QTest::qWait(300);
    EXPECT_EQ(discovery.state(), cancelled);

    ASSERT_TRUE(discovery.start(subnet, "public").ok());
    ASSERT_TRUE(waitIdle(discovery));
    EXPECT_EQ(discovery.state().value("checked").toInt(), 2);
    EXPECT_EQ(discovery.state().value("printers").toArray().size(), 2);
}

}  // namespace
}  // namespace orv
