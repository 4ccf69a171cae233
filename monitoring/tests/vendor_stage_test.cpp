/*
 * Polls test printers through SnmpClient and checks the print counts that a vendor's web page or
 * API supplies beside the SNMP ones. The role given to webPrinter picks the web server address and
 * the community picks the SNMP data, so a test pairs one web behaviour with one printer. Snapshots
 * are reduced by counts to three short texts, and pageRequests reads the web server's log to show
 * which pages were asked for.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>

#include "monitoring/snmp/snmp_client.h"
#include "monitoring/tests/snmp_test_support.h"
#include "tests/support/peer_env.h"

namespace {

using namespace orv::test;
using orv::SnmpClient;

const QString kRicohUnavailable =
    "Ricoh counter page unavailable or unsupported; report counters could not be refreshed. "
    "Standard SNMP counters remain in printer details.";
const QString kPantumUnavailable =
    "Pantum billing API unavailable; separate color and B&W counts could not be refreshed.";
const char* const kRicohPath = "/web/guest/en/websys/status/getUnificationCounter.cgi";
const char* const kPantumPath = "/home/api/billing-counter";

QString address(const char* role) {
    return peerValue("printer-web", QString("PRINTER_WEB_") + role);
}

// Roles differ only in their address; the SNMP port is the same for all of them.
QJsonObject webPrinter(const char* role, const QJsonObject& extra = {}) {
    return printerConfig(address(role), peerValue("printer-web", "PRINTER_WEB_SNMP_PORT").toInt(),
                         "2c", extra);
}

// The page requests the web server received, as "ADDRESS PATH" lines.
QStringList pageRequests() {
    // The whole log is read on each call, so a test about a single poll compares lists taken
    // before and after it. A log that cannot be opened gives an empty list.
    QFile log(peerValue("printer-web", "PRINTER_WEB_REQUESTS"));
    if (!log.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
}

// {"color", "mono", "total"} as "value source" texts, or "failed".
QStringList counts(const QJsonObject& snapshot) {
    QStringList texts;
    for (const char* name : {"color", "mono", "total"}) {
        const QString path = QString("printCounts.") + name;
        const QString source = snapshot.value("countSources").toObject().value(name).toString();
        texts << (availability(snapshot, path) == "available"
                      ? QString::number(
                            sectionValue(snapshot, path).toObject().value("value").toInteger()) +
                            " " + source
                      : availability(snapshot, path));
    }
    return texts;
}

TEST(VendorStage, RicohCounterPageGivesTheCounts) {
    SnmpClient client;
    const Outcome outcome = await(client, webPrinter("OK"), community("ricoh"));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message.toStdString();
    EXPECT_EQ(counts(outcome.snapshot()),
              (QStringList{"400 ricoh:counter-page", "1100 ricoh:counter-page",
                           "1500 ricoh:counter-page"}));
    EXPECT_FALSE(outcome.snapshot().value("diagnostics").toArray().contains(kRicohUnavailable));

    // A configured OID keeps its count; the page fills in the others.
    const Outcome configured = await(
        client,
        webPrinter("OK", {{"counterOids", QJsonObject{{"unit", "impressions"},
                                                      {"mono", "1.3.6.1.2.1.43.10.2.1.4.1.1"}}}}),
        community("ricoh"));
    ASSERT_TRUE(configured.ok());
    // The page's mono count of 1100 gives way to the 1500 read from the OID. Colour and total
    // still come from the page, although 400 + 1500 is not 1500, so counts from mixed sources are
    // not held to that sum.
    EXPECT_EQ(counts(configured.snapshot()),
              (QStringList{"400 ricoh:counter-page", "1500 oid:1.3.6.1.2.1.43.10.2.1.4.1.1",
                           "1500 ricoh:counter-page"}));
}

TEST(VendorStage, UnusableRicohPagesFailTheCountsAndComeFirst) {
    SnmpClient client(std::chrono::milliseconds(1500));
    for (const char* role : {"REDIRECT", "OVERSIZED", "SLOW"}) {
        SCOPED_TRACE(role);
        const Outcome outcome = await(client, webPrinter(role), community("ricoh"));
        ASSERT_TRUE(outcome.ok());
        EXPECT_EQ(counts(outcome.snapshot()), (QStringList{"failed", "failed", "failed"}));
        EXPECT_EQ(outcome.snapshot().value("diagnostics").toArray().first().toString(),
                  kRicohUnavailable);
        // This is twice the client's 1500 ms: room for a slow machine, but too little for a poll
        // that waits on until the slow page ends well past its deadline.
        EXPECT_LT(outcome.elapsedMs, 3000);
    }
    // Failed counts alone do not tell whether the redirect was followed, so the log is searched
    // for its target.
    for (const QString& line : pageRequests()) {
        EXPECT_FALSE(line.endsWith("/redirected-counter-page")) << line.toStdString();
    }
}

TEST(VendorStage, NoPageIsAskedForPastTheDeadline) {
    // The busy printer's walks outlast the deadline whatever the machine's speed; its model is
    // read long before.
    SnmpClient client(std::chrono::milliseconds(5000));
    const Outcome outcome = await(client, webPrinter("QUIET"), community("ricoh-busy"));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(counts(outcome.snapshot()), (QStringList{"failed", "failed", "failed"}));
    EXPECT_EQ(outcome.snapshot().value("diagnostics").toArray().first().toString(),
              kRicohUnavailable);
    // The address is part of the line, so requests for the same path at another role's address do
    // not count.
    EXPECT_FALSE(pageRequests().contains(address("QUIET") + " " + kRicohPath));
}

TEST(VendorStage, PantumBillingPageOnlyWhenThePrivateCountersAreMissing) {
    SnmpClient client;
    const Outcome billing = await(client, webPrinter("OK"), community("cm270"));
    ASSERT_TRUE(billing.ok()) << billing.error().message.toStdString();
    EXPECT_EQ(counts(billing.snapshot()),
              (QStringList{"15 pantum:billing", "120 pantum:billing", "135 pantum:billing"}));
    // Once the billing API has supplied the counts, the notice about missing output counters must
    // be gone too.
    for (const QJsonValue& line : billing.snapshot().value("diagnostics").toArray()) {
        EXPECT_FALSE(line.toString().startsWith("Pantum output counters are unavailable."));
    }
    EXPECT_TRUE(pageRequests().contains(address("OK") + " " + kPantumPath));

    const Outcome failed = await(client, webPrinter("QUIET"), community("cm270"));
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ(counts(failed.snapshot()), (QStringList{"failed", "failed", "failed"}));
    EXPECT_EQ(failed.snapshot().value("diagnostics").toArray().first().toString(),
              kPantumUnavailable);

    const QStringList before = pageRequests();
    const Outcome private_ = await(client, webPrinter("OK"), community("cm270-counter"));
    ASSERT_TRUE(private_.ok());
    // The lists are compared whole, so a request for any path fails this, not only one for the
    // billing path.
    EXPECT_EQ(pageRequests(), before);
    // Shows that the printer did answer, so the unchanged log is not merely the result of a poll
    // that got nowhere.
    EXPECT_TRUE(private_.snapshot().value("reachable").toBool());
}

}  // namespace
