/*
 * Scans a small private subnet with a real SnmpClient and checks the printers found, the progress
 * counters and cancellation. The fixture reads the peer addresses from the environment, fills a
 * repository and a credential store in a temporary directory, and builds the monitoring services
 * on top of them. Each test creates its own Discovery, hands it the lookup and matcher of those
 * services through wire, and then calls start. Progress is read back by polling state() while the
 * event loop runs.
 */
#include <gtest/gtest.h>

#include <map>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "monitoring/catalog/local_printer_support.h"
#include "monitoring/discovery/discovery.h"
#include "monitoring/forwarding_route_provider.h"
#include "monitoring/monitoring_services.h"
#include "monitoring/snmp/snmp_client.h"
#include "storage/repository.h"
#include "tests/support/qt_printers.h"
#include "tests/support/wait.h"

// Runs inside the network namespace that tests/peers/netns-printers.sh makes, where a Pantum
// (community "public") and an HP printer (only "office-ro") answer SNMP on two private addresses of
// one /30. The HP printer is stored with its own access, wired in as the collector service does.
namespace orv {
namespace {

using test::drainEvents;
using test::waitUntil;

class DiscoveryNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A non-empty ORV_NETNS_UNAVAILABLE skips the test and gives the reason. When it is empty,
        // a missing address is a failure, so a broken setup cannot pass as a skip.
        const QString unavailable = qEnvironmentVariable("ORV_NETNS_UNAVAILABLE");
        if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
        subnet = qEnvironmentVariable("ORV_NETNS_SUBNET");
        pantum = qEnvironmentVariable("ORV_NETNS_PANTUM");
        hp = qEnvironmentVariable("ORV_NETNS_HP");
        ASSERT_FALSE(subnet.isEmpty() || pantum.isEmpty() || hp.isEmpty());

        ASSERT_TRUE(dir.isValid());
        repository = std::make_unique<Repository>(dir.filePath("printers.sqlite"));
        store = std::make_unique<CredentialStore>(
            dir.filePath("credentials"),
            makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("key")));
        ASSERT_TRUE(repository
                        ->savePrinter({{"id", "front-hp"},
                                       {"name", "Front desk"},
                                       {"host", hp},
                                       {"port", 161},
                                       {"version", "2c"}},
                                      "")
                        .ok());
        const QByteArray secret =
            QJsonDocument(QJsonObject{{"version", "2c"}, {"community", "office-ro"}})
                .toJson(QJsonDocument::Compact);
        // Written under the id of the printer row above, which ties the secret to that host.
        ASSERT_TRUE(store->write("front-hp", SecureBytes(secret)).ok());
        services = makeMonitoringServices(*repository, *store, support, routes);
    }

    // Call this before start. Without the lookup the HP printer would be asked with the typed
    // "public", which it does not answer.
    void wire(Discovery& discovery) const {
        discovery.setStoredAccessLookup(services.storedAccessLookup);
        discovery.setProfileMatcher(services.profileMatcher);
    }

    // Runs the event loop while it polls, since the scan makes progress only there. Returns false
    // if the scan still runs after 15 seconds, so callers assert the result.
    static bool waitIdle(const Discovery& discovery) {
        return QTest::qWaitFor([&] { return !discovery.state().value("running").toBool(); }, 15000);
    }

    // Members are destroyed in reverse order, so services goes before the routes, support, store
    // and repository it was built from.
    QString subnet;
    QString pantum;
    QString hp;
    QTemporaryDir dir;
    std::unique_ptr<Repository> repository;
    std::unique_ptr<CredentialStore> store;
    LocalPrinterSupport support;
    NoForwardingRoute routes;
    MonitoringServices services;
    SnmpClient client;
};

TEST_F(DiscoveryNetnsTest, FindsBothPrintersOfTheSubnet) {
    Discovery discovery(client);
    wire(discovery);
    const Result<QJsonObject> started = discovery.start(subnet, "public");
    ASSERT_TRUE(started.ok()) << started.error().message.toStdString();
    EXPECT_TRUE(started.value().value("running").toBool());
    // No events have been handled since the first start, so that scan is still running and the
    // second is refused.
    EXPECT_EQ(discovery.start(subnet, "public").error(),
              (Error{"busy", "Discovery is already running"}));
    ASSERT_TRUE(waitIdle(discovery));

    const QJsonObject state = discovery.state();
    // A /30 holds four addresses, two of them hosts, and both are printers here.
    EXPECT_EQ(state.value("checked").toInt(), 2);
    EXPECT_EQ(state.value("total").toInt(), 2);
    EXPECT_EQ(state.value("active").toInt(), 0);
    EXPECT_EQ(state.value("pending").toInt(), 0);
    std::map<QString, QString> found;
    for (const QJsonValue& printer : state.value("printers").toArray()) {
        found[printer["host"].toString()] = printer["model"].toString();
    }
    // The HP entry also proves that the stored community was used, as the scan itself was started
    // with "public".
    const std::map<QString, QString> expected = {
        {pantum, "Pantum BM5100ADN"},
        {hp, "HP ETHERNET MULTI-ENVIRONMENT,ROM none,JETDIRECT,JD153"},
    };
    EXPECT_EQ(found, expected);
}

TEST_F(DiscoveryNetnsTest, CancelStopsTheScanAndANewOneStartsAtOnce) {
    Discovery discovery(client);
    wire(discovery);
    // The /24 around the printers: the other addresses have no route inside the namespace.
    const QString wide = pantum.section('.', 0, 2) + ".0/24";
    ASSERT_TRUE(discovery.start(wide, "public").ok());
    // Waits for the first finished address so that the cancel lands in the middle of the scan.
    ASSERT_TRUE(waitUntil([&] { return discovery.state().value("checked").toInt() > 0; }));
    discovery.cancel();
    const QJsonObject cancelled = discovery.state();
    EXPECT_FALSE(cancelled.value("running").toBool());
    // The total still describes the cancelled scan: 256 addresses less network and broadcast.
    EXPECT_EQ(cancelled.value("total").toInt(), 254);
    EXPECT_LT(cancelled.value("checked").toInt(), 254);
    EXPECT_EQ(cancelled.value("active").toInt(), 0);
    EXPECT_EQ(cancelled.value("pending").toInt(), 0);
    drainEvents();
    EXPECT_EQ(discovery.state(), cancelled);

    // The counters start again from zero: checked ends at 2, with nothing carried over from the
    // cancelled scan.
    ASSERT_TRUE(discovery.start(subnet, "public").ok());
    ASSERT_TRUE(waitIdle(discovery));
    EXPECT_EQ(discovery.state().value("checked").toInt(), 2);
    EXPECT_EQ(discovery.state().value("printers").toArray().size(), 2);
}

}  // namespace
}  // namespace orv
