/*
 * Polls printers end to end through SnmpClient and checks the snapshots that come back. A
 * simulated HP printer serves different data depending on the community, an snmpd peer covers
 * SNMPv3, and other peers stay silent or answer wrongly on purpose. Most tests build a config with
 * matching credentials, pass both to await() and read sections of the snapshot. Trouble with a
 * printer still gives a successful outcome and shows in reachable, in a section's availability and
 * in the diagnostics; an error is expected just for a setup that is refused.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <net-snmp/library/snmpusm.h>

#include "monitoring/snmp/snmp_client.h"
#include "monitoring/snmp/snmp_runtime.h"
#include "monitoring/tests/snmp_test_support.h"
#include "tests/support/peer_env.h"
#include "tests/support/wait.h"

namespace {

using namespace orv::test;
using orv::Error;
using orv::SnmpClient;

const QString kUnreachable =
    "Unreachable through SNMP. Check address, network access, SNMP enablement and credentials.";
const QString kSomeReadsFailed = "Some SNMP reads failed; earlier readings may be stale.";

// A QJsonDocument holds an array or an object, so the value is wrapped in an array first. Expected
// texts therefore carry one extra pair of brackets.
QString json(const QJsonValue& value) {
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

QJsonObject hpPrinter(const QString& version = "2c", const QJsonObject& extra = {}) {
    return printerConfig(snmpsimHost(), snmpsimPort(), version, extra);
}

QJsonObject snmpdPrinter(const QJsonObject& extra = {}) {
    return printerConfig(peerValue("snmpd", "SNMPD_HOST"), peerValue("snmpd", "SNMPD_PORT").toInt(),
                         "3", extra);
}

QJsonObject silentPrinter(const QString& id, const QString& version, int timeoutMs) {
    QJsonObject config = printerConfig(peerValue("silent-udp", "SILENT_UDP_HOST"),
                                       peerValue("silent-udp", "SILENT_UDP_PORT").toInt(), version,
                                       {{"requestTimeoutMs", timeoutMs}});
    config.insert("id", id);
    return config;
}

// Starts from the user the agent accepts and replaces the given keys, so that a refused case is
// wrong in one point only.
QJsonObject privUser(const QJsonObject& changes = {}) {
    QJsonObject credentials{{"version", "3"},
                            {"username", peerValue("snmpd", "SNMPD_PRIV_USER")},
                            {"securityLevel", "authPriv"},
                            {"authProtocol", "sha256"},
                            {"authKey", peerValue("snmpd", "SNMPD_AUTH_KEY")},
                            {"privProtocol", "aes"},
                            {"privKey", peerValue("snmpd", "SNMPD_PRIV_KEY")}};
    for (auto it = changes.begin(); it != changes.end(); ++it)
        credentials.insert(it.key(), it.value());
    return credentials;
}

// Shares its authentication pass phrase with privUser(), but authenticates with SHA and gives no
// privacy settings.
QJsonObject authUser() {
    return QJsonObject{{"version", "3"},
                       {"username", peerValue("snmpd", "SNMPD_AUTH_USER")},
                       {"securityLevel", "authNoPriv"},
                       {"authProtocol", "sha"},
                       {"authKey", peerValue("snmpd", "SNMPD_AUTH_KEY")}};
}

// The readings of a snapshot as text, without what names the printer and the moment.
QString readings(const QJsonObject& snapshot) {
    // The counterProfile goes too because it contains the host and port. The time of the attempt
    // can also stand inside the sections, where removing the top-level key does not reach, so its
    // text is replaced by a fixed word.
    QJsonObject copy = snapshot;
    for (const char* key : {"printerId", "attemptedAt", "counterProfile"}) copy.remove(key);
    return QString::fromUtf8(QJsonDocument(copy).toJson(QJsonDocument::Compact))
        .replace(snapshot.value("attemptedAt").toString(), "ATTEMPT");
}

TEST(SnmpPoll, HpPrinterOverV2cGivesTheFullSnapshot) {
    SnmpClient client;
    const Outcome outcome = await(client, hpPrinter(), community("public"));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message.toStdString();
    const QJsonObject& snapshot = outcome.snapshot();
    EXPECT_TRUE(snapshot.value("reachable").toBool());
    EXPECT_EQ(snapshot.value("printerId").toString(), "printer-1");
    EXPECT_EQ(sectionValue(snapshot, "model").toString(),
              "HP ETHERNET MULTI-ENVIRONMENT,ROM none,JETDIRECT,JD153,EEPROM JSI24060084,CIDATE "
              "03/12/2021");
    EXPECT_EQ(sectionValue(snapshot, "serial").toString(), "PHBQB12345");
    const QJsonArray supplies = sectionValue(snapshot, "supplies").toArray();
    ASSERT_EQ(supplies.size(), 3);
    EXPECT_EQ(supplies[0].toObject().value("percent"), QJsonValue(37));
    EXPECT_EQ(supplies[0].toObject().value("description").toString(),
              "Black Cartridge HP 58A CF258A");
    // The Printer MIB uses negative numbers here as codes rather than amounts, so there is nothing
    // to work out a percentage from and null is expected instead of a number.
    EXPECT_TRUE(supplies[1].toObject().value("percent").isNull());  // level -3
    EXPECT_TRUE(supplies[2].toObject().value("percent").isNull());  // capacity -2
    EXPECT_EQ(
        json(sectionValue(snapshot, "counters")),
        R"([[{"index":"1.1","processColorants":1,"spotColorants":0,"unit":"impressions","value":48213}]])");
    EXPECT_EQ(sectionValue(snapshot, "status").toString(), "Idle");
    // The last part of a key is the bit's position in the printer's error state, counted from the
    // high end of the first octet. Bits 1 and 6 make that octet 0x42, and bit 9 is 0x40 in the
    // second, so the result is complete only if both octets are read.
    QStringList bits;
    for (const QJsonValue& bit : sectionValue(snapshot, "errors.bits").toArray())
        bits << bit.toObject().value("key").toString() + " " +
                    bit.toObject().value("message").toString();
    EXPECT_EQ(bits, (QStringList{"bits:1:1 No paper", "bits:1:6 Offline",
                                 "bits:1:9 Output tray missing"}));
    // An empty alert table counts as a successful reading. Availability tells it apart from a read
    // that failed, which the empty array alone could not.
    EXPECT_EQ(availability(snapshot, "errors.alerts"), "available");
    EXPECT_EQ(sectionValue(snapshot, "errors.alerts").toArray(), QJsonArray());
    // The total equals the value of the single impressions counter checked above.
    EXPECT_EQ(sectionValue(snapshot, "printCounts.total").toObject().value("value"),
              QJsonValue(48213));
    // Without a stored profile the text is built from host, port and an empty object, so it
    // differs between two agents that serve the same readings.
    EXPECT_EQ(snapshot.value("counterProfile").toString(),
              QString(R"(["%1",%2,{}])").arg(snmpsimHost()).arg(snmpsimPort()));
    EXPECT_EQ(snapshot.value("diagnostics").toArray(), QJsonArray());
}

TEST(SnmpPoll, VersionThreeReadsTheSameAndRefusalsAreUnreachable) {
    SnmpClient client;
    // Answers that arrive late on a busy machine must not turn into failed readings: the
    // longest request timeout for the printers that answer, a short one only for the refusals.
    const QJsonObject patient{{"requestTimeoutMs", 5000}};
    // Serves as the yardstick for the loop below: the snmpd peer has to give the same readings
    // over version 3 as this simulated printer does over 2c.
    const Outcome plain = await(client, hpPrinter("2c", patient), community("public"), 60000);
    ASSERT_TRUE(plain.ok()) << plain.error().message.toStdString();

    struct Case {
        const char* name;
        QJsonObject credentials;
        bool reachable;
    };
    const QJsonObject refusal{{"requestTimeoutMs", 500}};
    const Case cases[] = {
        {"authPriv SHA-256 AES", privUser(), true},
        {"authNoPriv SHA", authUser(), true},
        {"wrong authentication key", privUser({{"authKey", "not-the-phrase"}}), false},
        {"wrong privacy key", privUser({{"privKey", "not-the-phrase"}}), false},
        {"unknown user", privUser({{"username", "nobody-here"}}), false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const Outcome outcome = await(client, snmpdPrinter(testCase.reachable ? patient : refusal),
                                      testCase.credentials, 60000);
        ASSERT_TRUE(outcome.ok()) << outcome.error().message.toStdString();
        const QJsonObject& snapshot = outcome.snapshot();
        EXPECT_EQ(snapshot.value("reachable").toBool(), testCase.reachable);
        if (testCase.reachable) {
            EXPECT_EQ(readings(snapshot), readings(plain.snapshot()));
        } else {
            // A wrong key and an unknown user both end like a printer that does not answer: the
            // poll succeeds, and this one message is the whole of the diagnostics.
            EXPECT_EQ(snapshot.value("diagnostics").toArray(), QJsonArray{kUnreachable});
            // Two attempts of 500 ms take about a second; the bound only leaves room for a busy
            // machine.
            EXPECT_LT(outcome.elapsedMs, 9000);
        }
    }

    // A query waits for the engine ID too, then sends its one PDU.
    const Outcome queried =
        await(client,
              snmpdPrinter({{"queryOids", QJsonArray{"1.3.6.1.2.1.43.5.1.1.17.1"}},
                            {"requestTimeoutMs", 5000}}),
              privUser(), 60000);
    ASSERT_TRUE(queried.ok()) << queried.error().message.toStdString();
    // The answer holds the requested OID and nothing from a poll, since queryOids turns the
    // request into a plain query.
    EXPECT_EQ(queried.snapshot(), (QJsonObject{{"1.3.6.1.2.1.43.5.1.1.17.1", "PHBQB12345"}}));

    // No user entry, and so no localised key, outlives the sessions.
    std::lock_guard<std::mutex> lock(orv::netSnmpMutex());
    // Net-SNMP keeps this list for the whole process and the client is still alive, so it is
    // walked under the mutex. Entries must be gone once the last result is in, not just when the
    // client is destroyed.
    for (usmUser* user = usm_get_userList(); user != nullptr; user = user->next) {
        ADD_FAILURE() << "user left behind: " << (user->secName ? user->secName : "");
    }
}

TEST(SnmpPoll, SilentPrintersEndWithinTheirTimeouts) {
    SnmpClient client;
    for (const QString version : {"1", "2c", "3"}) {
        SCOPED_TRACE(version.toStdString());
        // The version in the credentials has to match the one in the config, or the request would
        // be refused before anything is sent.
        const QJsonObject credentials = version == "3" ? privUser() : community("public", version);
        const Outcome outcome = await(client, silentPrinter("silent", version, 200), credentials);
        ASSERT_TRUE(outcome.ok());
        EXPECT_FALSE(outcome.snapshot().value("reachable").toBool());
        // Other messages may come first, but the one about the unreachable printer has to close
        // the list.
        EXPECT_EQ(outcome.snapshot().value("diagnostics").toArray().last().toString(),
                  kUnreachable);
        // Two attempts of 200 ms, for discovery as for every stream.
        EXPECT_GE(outcome.elapsedMs, 400);
        // Streams that waited one after another would add 400 ms each, and four of them would
        // already take 1600 ms and break this bound.
        EXPECT_LT(outcome.elapsedMs, 1500);
    }
}

// Engine-ID discovery of a silent SNMPv3 printer must not hold up the worker.
TEST(SnmpPoll, SilentVersionThreePrinterDoesNotDelayAnotherPoll) {
    SnmpClient client;
    std::optional<qint64> silentDone, hpDone;
    QElapsedTimer clock;
    clock.start();
    // Started first on purpose: if the worker sat waiting for this printer's engine ID, the HP
    // poll requested next could not finish before about 2000 ms.
    client.request(silentPrinter("silent-v3", "3", 1000), privUser(),
                   [&](orv::Result<QJsonObject>) { silentDone = clock.elapsed(); });
    client.request(hpPrinter(), community("public"), [&](orv::Result<QJsonObject> result) {
        EXPECT_TRUE(result.ok() && result.value().value("reachable").toBool());
        hpDone = clock.elapsed();
    });
    ASSERT_TRUE(waitUntil([&] { return silentDone && hpDone; }, 10000));
    // The HP poll must be done before even the first 1000 ms attempt at the silent printer has run
    // out. That printer needs two such attempts, which gives the 2000 ms below.
    EXPECT_LT(*hpDone, 1000);
    EXPECT_GE(*silentDone, 2000);
}

// The communities give the same printer different counter values. The first, 4294967295, is the
// largest a 32-bit counter can hold and is still exact as a double. The second is too large to be
// exact, which fails the counters section but not the poll.
TEST(SnmpPoll, ValuesBeyondExactNumbersEndTheirStream) {
    SnmpClient client;
    const QJsonObject patient{{"requestTimeoutMs", 5000}};
    const Outcome large = await(client, hpPrinter("2c", patient), community("counter32"), 60000);
    ASSERT_TRUE(large.ok()) << large.error().message.toStdString();
    const QJsonArray counters = sectionValue(large.snapshot(), "counters").toArray();
    ASSERT_EQ(counters.size(), 1) << json(large.snapshot()).toStdString();
    EXPECT_EQ(counters.first().toObject().value("value"), QJsonValue(4294967295.0));

    const Outcome tooLarge = await(client, hpPrinter("2c", patient), community("counter64"), 60000);
    ASSERT_TRUE(tooLarge.ok()) << tooLarge.error().message.toStdString();
    EXPECT_EQ(availability(tooLarge.snapshot(), "counters"), "failed");
    // The exact match shows that the oversized value is reported as a partial failure and not as
    // an unreachable printer.
    EXPECT_EQ(tooLarge.snapshot().value("diagnostics").toArray(), QJsonArray{kSomeReadsFailed});
}

TEST(SnmpPoll, MoreThanFiveThousandVarbindsEndThePoll) {
    SnmpClient client;
    // Running into the limit cuts the poll short without turning it into an error, so the readings
    // gathered so far are still delivered.
    const Outcome outcome = await(client, hpPrinter(), community("limits"), 20000);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(availability(outcome.snapshot(), "supplies"), "failed");
    // Looks for the message anywhere in the list, because the sections that were cut off may add
    // messages of their own.
    EXPECT_TRUE(
        outcome.snapshot()
            .value("diagnostics")
            .toArray()
            .contains(QJsonValue("SNMP response limit exceeded; some readings are incomplete.")));
}

TEST(SnmpPoll, VersionOneWalksAndMissingObjects) {
    SnmpClient client;
    // SNMPv1 has no end-of-MIB marker: an agent reports the end of a walk as a noSuchName error.
    // The client has to take that as the normal end, or the last table would count as failed and
    // leave a diagnostic.
    const Outcome full = await(client, hpPrinter("1"), community("public", "1"));
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(sectionValue(full.snapshot(), "serial").toString(), "PHBQB12345");
    EXPECT_EQ(sectionValue(full.snapshot(), "supplies").toArray().size(), 3);
    // Walks that reach the end of the agent's objects end cleanly.
    EXPECT_EQ(availability(full.snapshot(), "errors.alerts"), "available");
    EXPECT_EQ(full.snapshot().value("diagnostics").toArray(), QJsonArray());

    // noSuchName for the single GET: the model is unsupported, yet the printer answered.
    const Outcome missing = await(client, hpPrinter("1"), community("nodescr", "1"));
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing.snapshot().value("reachable").toBool());
    EXPECT_EQ(availability(missing.snapshot(), "model"), "unsupported");
}

// Each step of a walk must return an OID beyond the one before it. An agent that repeats itself
// would keep the walk going without end, so the client gives the section up as failed. The model
// is still available because it is read by a single GET and not by a walk.
TEST(SnmpPoll, AWalkThatDoesNotMoveOnEndsIncomplete) {
    SnmpClient client;
    const Outcome outcome =
        await(client,
              printerConfig(peerValue("crafted-snmp", "CRAFTED_SNMP_HOST"),
                            peerValue("crafted-snmp", "CRAFTED_SNMP_PORT").toInt()),
              community("repeat"));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(sectionValue(outcome.snapshot(), "model").toString(), "Crafted test printer");
    for (const char* section : {"supplies", "counters", "status"}) {
        EXPECT_EQ(availability(outcome.snapshot(), section), "failed") << section;
    }
    // A quick end shows that the walks stop at the repetition itself and do not run on until a
    // timeout.
    EXPECT_LT(outcome.elapsedMs, 2000);
}

TEST(SnmpPoll, HostNamesAreResolvedBeforeTheSessionOpens) {
    SnmpClient client;
    // Passes a name where the other tests pass the peer's configured host, so the simulator must
    // also be reachable on the local machine under the same port.
    const Outcome outcome =
        await(client, printerConfig("localhost", snmpsimPort()), community("public"));
    ASSERT_TRUE(outcome.ok());
    EXPECT_TRUE(outcome.snapshot().value("reachable").toBool());
    // The serial number confirms that it was the simulated HP printer that answered under this
    // name.
    EXPECT_EQ(sectionValue(outcome.snapshot(), "serial").toString(), "PHBQB12345");
}

TEST(SnmpPoll, AutomaticallySetUpPrintersReadThroughTheirStoredProfile) {
    // The total is read from instance 1.1 of the life count, the same index that the counters of
    // the full snapshot show, so the expected value is again 48213.
    const QJsonObject profile{
        {"id", "office-hp"},
        {"brand", "HP"},
        {"modelLabel", "Office HP"},
        {"match", QJsonObject{{"models", QJsonArray{"Office HP"}},
                              {"families", QJsonArray{}},
                              {"objectIdPrefixes", QJsonArray{}}}},
        {"connection", QJsonObject{{"port", 161}, {"version", "2c"}}},
        {"readerId", "generic"},
        {"counterOids",
         QJsonObject{{"unit", "impressions"}, {"total", "1.3.6.1.2.1.43.10.2.1.4.1.1"}}}};
    const QJsonObject setUp{{"automaticSetup", true},
                            {"profileId", "office-hp"},
                            {"profileRevision", 7},
                            {"detectedModel", "Office HP"},
                            {"readerProfile", profile}};
    SnmpClient client;
    const Outcome outcome = await(client, hpPrinter("2c", setUp), community("public"));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message.toStdString();
    const QJsonObject& snapshot = outcome.snapshot();
    // The number alone could not tell the two ways of reading apart, since a poll without a
    // profile finds 48213 as well. The recorded source proves that the profile's OID was used.
    EXPECT_EQ(snapshot.value("countSources").toObject().value("total").toString(),
              "oid:1.3.6.1.2.1.43.10.2.1.4.1.1");
    EXPECT_EQ(sectionValue(snapshot, "printCounts.total").toObject().value("value"),
              QJsonValue(48213));
    // The prefix keeps a profile-based counter history apart from the host-and-port text of a
    // printer without a profile.
    EXPECT_TRUE(snapshot.value("counterProfile").toString().startsWith("auto:"));

    // QJsonObject copies by value, so the changed profile has to be put back into a copy of the
    // setup. Changing it here leaves setUp untouched.
    QJsonObject broken = profile;
    broken.insert("readerId", "telnet");
    QJsonObject brokenSetUp = setUp;
    brokenSetUp.insert("readerProfile", broken);
    const Outcome refused = await(client, hpPrinter("2c", brokenSetUp), community("public"));
    // Makes sure that a result came at all before its error is read; an unknown readerId is
    // refused outright and gives no partial snapshot.
    ASSERT_TRUE(refused.result);
    EXPECT_EQ(refused.error(), (Error{"invalid-profile", "Invalid printer support profile"}));
}

}  // namespace
