/*
 * Tests the subnet parser on its own, and Discovery against a RecordingAdapter in place of the
 * network. A test either sets autoAnswer, so that requests get a canned reply, or leaves it unset
 * and answers the open requests by hand through their ids. Discovery handles answers from the
 * event loop, so a test has to run waitIdle, processEvents or drainEvents before it reads the
 * resulting state(). What was sent is then checked from the calls, open requests and cancels that
 * the adapter recorded.
 */
#include <gtest/gtest.h>

#include <map>

#include <QCoreApplication>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTest>

#include "monitoring/discovery/discovery.h"
#include "monitoring/discovery/discovery_subnet.h"
#include "monitoring/tests/recording_adapter.h"
#include "tests/support/qt_printers.h"
#include "tests/support/wait.h"

namespace orv {
namespace {

using test::drainEvents;
using test::waitUntil;

// The description is a complete instance, ending in .0, and is read with GET. The two columns have
// no row index and are read with GETNEXT, so a hit comes back under the column plus ".1".
const QString kDescr = QStringLiteral("1.3.6.1.2.1.1.1.0");
const QString kNameColumn = QStringLiteral("1.3.6.1.2.1.43.5.1.1.16");
const QString kStatusColumn = QStringLiteral("1.3.6.1.2.1.25.3.5.1.1");

// One simulated host. The flags say which columns it has, and silent overrides everything else.
// Tests fill it by position: {"Standard Laser Printer", false, true} has no name column but has a
// status column.
struct FakeAgent {
    QString description;
    bool nameColumn = false;
    bool statusColumn = false;
    bool silent = false;
};

Error timeoutError() {
    return {QStringLiteral("timeout"), QStringLiteral("Printer request timed out")};
}

// Answers like an SNMP agent: GET of sysDescr, GETNEXT past the end of a column it lacks.
Result<QJsonObject> agentAnswer(const FakeAgent& agent, const QJsonObject& config) {
    // Comes first, so a silent agent times out whatever it is asked.
    if (agent.silent) return timeoutError();
    const QString oid = config.value("queryOids").toArray().at(0).toString();
    const bool next = config.value("queryNext").toBool();
    if (!next && oid == kDescr) return QJsonObject{{kDescr, agent.description}};
    if (next && oid == kNameColumn && agent.nameColumn) {
        return QJsonObject{{kNameColumn + ".1", "Front desk"}};
    }
    if (next && oid == kStatusColumn && agent.statusColumn) {
        return QJsonObject{{kStatusColumn + ".1", 3}};
    }
    // GETNEXT on a lacking column still succeeds, but with an object from outside that column.
    // Discovery must therefore look at the returned OID: taking any successful reply as a hit
    // would turn the router in the tests below into a printer.
    return QJsonObject{{"1.3.6.1.2.1.43.5.1.1.17.1", "SERIAL"}};
}

// Keeps the order of adapter.open, so tests can answer the first or second open request by index.
QStringList openIds(const test::RecordingAdapter& adapter) {
    QStringList ids;
    for (const auto& entry : adapter.open) ids.append(entry.first);
    return ids;
}

QString oidOf(const test::RecordingAdapter::Call& call) {
    return call.config.value("queryOids").toArray().at(0).toString();
}

// Keeps the order of sending, so a test can check the sequence of stages and access entries tried
// on one host.
QList<test::RecordingAdapter::Call> callsFor(const test::RecordingAdapter& adapter,
                                             const QString& host) {
    QList<test::RecordingAdapter::Call> out;
    for (const auto& call : adapter.calls) {
        if (call.config.value("host").toString() == host) out.push_back(call);
    }
    return out;
}

// Runs the event loop until the scan ends. False means it was still running after ms milliseconds.
bool waitIdle(const Discovery& discovery, int ms = 10000) {
    return QTest::qWaitFor([&] { return !discovery.state().value("running").toBool(); }, ms);
}

// Keyed by host, so a comparison does not depend on which probe finished first.
std::map<QString, QString> printersByHost(const QJsonObject& state) {
    std::map<QString, QString> out;
    for (const QJsonValue& printer : state.value("printers").toArray()) {
        out[printer["host"].toString()] = printer["model"].toString();
    }
    return out;
}

TEST(DiscoverySubnet, AddressRangesOfPrivateSubnets) {
    struct Case {
        const char* text;
        const char* first;
        int total;
    };
    const Case cases[] = {
        {"192.168.1.0/24", "192.168.1.1", 254},  {"10.0.0.5/30", "10.0.0.5", 2},
        {"10.0.0.5/31", "10.0.0.4", 2},          {"172.31.2.3/32", "172.31.2.3", 1},
        {" 172.16.9.77/29\t", "172.16.9.73", 6}, {"192.168.200.1/024", "192.168.200.1", 254},
    };
    for (const Case& c : cases) {
        const Result<DiscoverySubnet> subnet = parseDiscoverySubnet(QString::fromUtf8(c.text));
        ASSERT_TRUE(subnet.ok()) << c.text << ": " << subnet.error().message.toStdString();
        EXPECT_EQ(subnet.value().first, QHostAddress(QString::fromUtf8(c.first)).toIPv4Address())
            << c.text;
        EXPECT_EQ(subnet.value().total, c.total) << c.text;
    }
}

TEST(DiscoverySubnet, RefusesPublicAndMalformedSubnets) {
    const QString malformed = QStringLiteral("Use a private IPv4 subnet /24 through /32");
    const QString publicNet = QStringLiteral("Discovery supports private networks only");
    // 172.15 and 172.32 lie just outside the private range 172.16 to 172.31, and link-local
    // 169.254 does not count as private either. A private network with a prefix outside 24 to 32
    // gets the malformed message. Blanks next to the slash are refused, unlike blanks around the
    // whole text, and so is an IPv6 address that wraps a private IPv4 one.
    const std::pair<const char*, QString> cases[] = {
        {"8.8.8.0/24", publicNet},
        {"172.32.0.0/24", publicNet},
        {"169.254.1.0/24", publicNet},
        {"172.15.255.0/24", publicNet},
        {"192.168.1.0/23", malformed},
        {"192.168.1.0/33", malformed},
        {"192.168.1.0", malformed},
        {"fd00::/120", malformed},
        {"192.168.1.0/+24", malformed},
        {"192.168.1.0 /24", malformed},
        {"192.168.1.0/ 24", malformed},
        {"192.168.1.0/24/24", malformed},
        {"", malformed},
        {"printer.local/24", malformed},
        {"::ffff:10.0.0.1/24", malformed},
        // Short and octal forms name another network than the one the user typed.
        {"192.168.1/24", malformed},
        {"010.0.0.0/24", malformed},
    };
    for (const auto& [text, message] : cases) {
        const Result<DiscoverySubnet> subnet = parseDiscoverySubnet(QString::fromUtf8(text));
        ASSERT_FALSE(subnet.ok()) << text;
        EXPECT_EQ(subnet.error(), (Error{"invalid-subnet", message})) << text;
    }
}

TEST(Discovery, FindsEachPrinterAtTheStageThatIdentifiesIt) {
    // One host for each outcome: known by its description, by the name column, by the status
    // column, lacking both columns, a description of control characters only, and no answer at
    // all.
    const std::map<QString, FakeAgent> agents = {
        {"10.1.2.1", {"Pantum BM5100ADN"}},
        {"10.1.2.2", {"Standard Laser Printer", true}},
        {"10.1.2.3", {"Standard Laser Printer\r\n rev 2", false, true}},
        {"10.1.2.4", {"Linux router 6.1"}},
        {"10.1.2.5", {"\x01\x02"}},
        {"10.1.2.6", {"", false, false, true}},
    };
    test::RecordingAdapter adapter;
    adapter.autoAnswer = [&](const QJsonObject& config) {
        // Throws for a host that is not in the map, so a probe outside the six addresses cannot go
        // unnoticed.
        return agentAnswer(agents.at(config.value("host").toString()), config);
    };
    Discovery discovery(adapter);

    const Result<QJsonObject> started = discovery.start("10.1.2.0/29", "s3cret");
    ASSERT_TRUE(started.ok());
    EXPECT_TRUE(started.value().value("running").toBool());
    EXPECT_EQ(started.value().value("total").toInt(), 6);
    ASSERT_TRUE(waitIdle(discovery));

    const QJsonObject state = discovery.state();
    // Hosts that are silent or no printers count as checked too, otherwise the scan would not
    // reach its total.
    EXPECT_EQ(state.value("checked").toInt(), 6);
    EXPECT_EQ(state.value("active").toInt(), 0);
    EXPECT_EQ(state.value("pending").toInt(), 0);
    // The model comes from the description even when a column identified the printer, so "Front
    // desk" does not show up. The line break and blank in the third description become one space.
    const std::map<QString, QString> expected = {
        {"10.1.2.1", "Pantum BM5100ADN"},
        {"10.1.2.2", "Standard Laser Printer"},
        {"10.1.2.3", "Standard Laser Printer rev 2"},
    };
    EXPECT_EQ(printersByHost(state), expected);

    // The first stage that identifies a printer ends the sequence. The router goes through all
    // three stages before it is dropped, while an unreadable or missing description ends the probe
    // after one request.
    const std::map<QString, QStringList> requested = {
        {"10.1.2.1", {kDescr}},
        {"10.1.2.2", {kDescr, kNameColumn}},
        {"10.1.2.3", {kDescr, kNameColumn, kStatusColumn}},
        {"10.1.2.4", {kDescr, kNameColumn, kStatusColumn}},
        {"10.1.2.5", {kDescr}},
        {"10.1.2.6", {kDescr}},
    };
    for (const auto& [host, oids] : requested) {
        QStringList seen;
        for (const auto& call : callsFor(adapter, host)) seen.append(oidOf(call));
        EXPECT_EQ(seen, oids) << host.toStdString();
    }

    // The hexadecimal part in the middle belongs to the scan, and the number after it tells
    // requests apart.
    const QRegularExpression idPattern("^discovery_[0-9a-f]{32}_[0-9]+$");
    for (const auto& call : adapter.calls) {
        const QJsonObject& config = call.config;
        EXPECT_TRUE(idPattern.match(config.value("id").toString()).hasMatch());
        EXPECT_EQ(config.value("name"), "Discovery");
        EXPECT_EQ(config.value("port").toInt(), 161);
        EXPECT_EQ(config.value("version"), "2c");
        // Only the description is a plain GET.
        EXPECT_EQ(config.value("queryNext").toBool(), oidOf(call) != kDescr);
        EXPECT_EQ(config.value("requestTimeoutMs").toInt(), 1000);
        EXPECT_EQ(config.value("requestRetries").toInt(), 1);
        EXPECT_EQ(call.credentials, (QJsonObject{{"version", "2c"}, {"community", "s3cret"}}));
    }
    // No more than two probes may be open at the same time, however many addresses wait.
    EXPECT_LE(adapter.maxOpen, 2);
}

TEST(Discovery, ProbesStoredPrintersWithTheirOwnAccessInTurn) {
    const QJsonObject v3{{"version", "3"},
                         {"username", "reader"},
                         {"securityLevel", "authNoPriv"},
                         {"authProtocol", "sha256"},
                         {"authKey", "authpass1"}};
    // Each entry has its own port, so a recorded call shows which entry it used. There are five
    // because Discovery tries no more than four per host.
    const QJsonArray fiveEntries{
        QJsonObject{{"port", 1161},
                    {"credentials", QJsonObject{{"version", "1"}, {"community", "a"}}}},
        QJsonObject{{"port", 1162},
                    {"credentials", QJsonObject{{"version", "2c"}, {"community", "b"}}}},
        QJsonObject{{"port", 1163}, {"credentials", v3}},
        QJsonObject{{"port", 1164},
                    {"credentials", QJsonObject{{"version", "2c"}, {"community", "d"}}}},
        QJsonObject{{"port", 1165},
                    {"credentials", QJsonObject{{"version", "2c"}, {"community", "e"}}}},
    };
    const QJsonArray twoEntries{fiveEntries.at(0), fiveEntries.at(1)};
    QStringList looked;
    test::RecordingAdapter adapter;
    adapter.autoAnswer = [&](const QJsonObject& config) -> Result<QJsonObject> {
        // Only the second stored entry of .3 reaches its agent.
        if (config.value("host") == "10.1.3.3" && config.value("port").toInt() == 1162) {
            return agentAnswer({"Standard Laser Printer", true}, config);
        }
        return timeoutError();
    };
    Discovery discovery(adapter);
    // Covers the lookup results: an error for .1, too many entries for .2, two entries for .3, and
    // an empty array for the rest, which makes Discovery fall back to the typed community.
    discovery.setStoredAccessLookup([&](const QString& host) -> Result<QJsonArray> {
        looked.append(host);
        if (host == "10.1.3.1") return Error{"storage", "Local storage operation failed"};
        if (host == "10.1.3.2") return fiveEntries;
        if (host == "10.1.3.3") return twoEntries;
        return QJsonArray();
    });
    QJsonArray queries;
    discovery.setProfileMatcher([&](const QJsonObject& query) -> Result<QJsonObject> {
        queries.append(query);
        return Error{"invalid-profile", "No compatible printer profile"};
    });

    ASSERT_TRUE(discovery.start("10.1.3.0/29", "typed").ok());
    ASSERT_TRUE(waitIdle(discovery));
    const QJsonObject state = discovery.state();
    // All six count, including .1, which was never sent a request.
    EXPECT_EQ(state.value("checked").toInt(), 6);
    EXPECT_EQ(printersByHost(state),
              (std::map<QString, QString>{{"10.1.3.3", "Standard Laser Printer"}}));
    // A failed match counts like the generic reader; the matcher never gets an object id.
    EXPECT_EQ(queries, (QJsonArray{QJsonObject{{"model", "Standard Laser Printer"}}}));
    // A failed lookup is not the same as no stored access. The host is skipped, so the typed
    // community is not sent to a printer that may have access of its own.
    EXPECT_TRUE(looked.contains("10.1.3.1"));
    EXPECT_TRUE(callsFor(adapter, "10.1.3.1").empty());

    const auto second = callsFor(adapter, "10.1.3.2");
    // Each timeout moves on to the next entry with a new description request. Entries 1161 to 1164
    // are tried and 1165 is left out.
    ASSERT_EQ(second.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const QJsonObject entry = fiveEntries.at(i).toObject();
        EXPECT_EQ(oidOf(second[i]), kDescr);
        EXPECT_EQ(second[i].config.value("port"), entry.value("port"));
        EXPECT_EQ(second[i].config.value("version"), entry["credentials"]["version"]);
        EXPECT_EQ(second[i].credentials, entry.value("credentials").toObject());
    }
    const auto third = callsFor(adapter, "10.1.3.3");
    // The description times out on 1161 and succeeds on 1162, and the name column is then asked on
    // 1162 only. Later stages stay with the entry that answered.
    ASSERT_EQ(third.size(), 3u);
    EXPECT_EQ(third[2].config.value("port").toInt(), 1162);
    EXPECT_EQ(oidOf(third[2]), kNameColumn);
    // The typed community only goes to hosts without stored access.
    for (const auto& call : adapter.calls) {
        const bool stored =
            QStringList{"10.1.3.2", "10.1.3.3"}.contains(call.config["host"].toString());
        // Checks both directions: hosts with stored access must not see the typed community, and
        // the others must get it.
        EXPECT_EQ(call.credentials.value("community") == "typed", !stored);
    }
}

TEST(Discovery, BusyAdapterRequeuesTheProbeFromTheEventLoop) {
    test::RecordingAdapter adapter;
    // The adapter refuses the first three requests with "busy" and takes the fourth.
    adapter.busyReplies = 3;
    adapter.autoAnswer = [](const QJsonObject& config) {
        return agentAnswer({"Standard Laser Printer", false, true}, config);
    };
    Discovery discovery(adapter);

    const Result<QJsonObject> started = discovery.start("192.168.77.9/32", "public");
    ASSERT_TRUE(started.ok());
    // Refused inside request, yet still in flight until the event loop hands the answer back.
    EXPECT_EQ(started.value().value("active").toInt(), 1);
    EXPECT_EQ(started.value().value("checked").toInt(), 0);
    ASSERT_TRUE(waitIdle(discovery));

    const QJsonObject state = discovery.state();
    // Refused attempts do not count as checked; the one address counts once, when its probe is
    // finished.
    EXPECT_EQ(state.value("checked").toInt(), 1);
    EXPECT_EQ(state.value("printers").toArray().size(), 1);
    QStringList oids;
    for (const auto& call : adapter.calls) oids.append(oidOf(call));
    // Refused calls are recorded too: three refusals and one accepted description request, then
    // the two column stages. A busy reply repeats the same stage and neither skips it nor gives up
    // on the host.
    EXPECT_EQ(oids, (QStringList{kDescr, kDescr, kDescr, kDescr, kNameColumn, kStatusColumn}));
}

TEST(Discovery, StartRefusalsLeaveTheRunningScanAlone) {
    test::RecordingAdapter adapter;
    Discovery discovery(adapter);
    EXPECT_EQ(discovery.start("10.0.0.0/24", "").error(),
              (Error{"invalid-input", "Enter a read community"}));
    // 255 characters is the longest community accepted, as the start further down shows; 256 is
    // refused like an empty one.
    EXPECT_EQ(discovery.start("10.0.0.0/24", QString(256, 'c')).error(),
              (Error{"invalid-input", "Enter a read community"}));
    EXPECT_EQ(discovery.start("8.8.8.0/24", "public").error(),
              (Error{"invalid-subnet", "Discovery supports private networks only"}));
    // Input is checked before anything is sent.
    EXPECT_TRUE(adapter.calls.empty());

    // No autoAnswer is set, so the two probes stay open and the scan keeps running for the checks
    // below.
    ASSERT_TRUE(discovery.start("10.0.0.0/24", QString(255, 'c')).ok());
    const QJsonObject running = discovery.state();
    EXPECT_EQ(discovery.start("192.168.0.0/24", "public").error(),
              (Error{"busy", "Discovery is already running"}));
    EXPECT_EQ(discovery.state(), running);
    // Still the two requests of the first start, so the refused one sent nothing.
    EXPECT_EQ(adapter.calls.size(), 2u);
    EXPECT_EQ(adapter.calls[0].credentials.value("community").toString(), QString(255, 'c'));
}

TEST(Discovery, EndsWithTheLastProbeAndIgnoresResultsOfACancelledScan) {
    const QJsonObject pantum{{kDescr, "Pantum BM5100ADN"}};
    test::RecordingAdapter adapter;
    Discovery discovery(adapter);

    // Both addresses of a /31 are probed at once, which leaves nothing waiting.
    ASSERT_TRUE(discovery.start("10.4.4.4/31", "public").ok());
    ASSERT_EQ(openIds(adapter).size(), 2);
    const QStringList first = openIds(adapter);
    // This description identifies the printer by itself, so the probe ends without another request
    // and checked goes up after one turn of the event loop.
    ASSERT_TRUE(adapter.answer(first[0], pantum));
    QCoreApplication::processEvents();
    EXPECT_TRUE(discovery.state().value("running").toBool());
    EXPECT_EQ(discovery.state().value("checked").toInt(), 1);
    // A timeout finishes a probe as well, and as the last one it ends the scan.
    ASSERT_TRUE(adapter.answer(first[1], timeoutError()));
    QCoreApplication::processEvents();
    EXPECT_FALSE(discovery.state().value("running").toBool());
    EXPECT_EQ(discovery.state().value("checked").toInt(), 2);

    // A second scan, cancelled with two probes out: their late answers change nothing.
    ASSERT_TRUE(discovery.start("10.5.5.0/24", "public").ok());
    // Starting again clears the count and the printers of the finished scan.
    EXPECT_EQ(discovery.state().value("checked").toInt(), 0);
    EXPECT_TRUE(discovery.state().value("printers").toArray().isEmpty());
    const QStringList second = openIds(adapter);
    ASSERT_EQ(second.size(), 2);
    ASSERT_TRUE(adapter.answer(second[0], pantum));
    QCoreApplication::processEvents();
    discovery.cancel();
    // The probe already answered is not cancelled. No further one had been sent yet, so second[1]
    // is the only request open.
    EXPECT_EQ(adapter.cancels, QStringList{second[1]});
    // The adapter still delivers an answer after cancel, so Discovery itself has to drop it. The
    // answer names a valid printer, and accepting it would raise both counts below to 2.
    ASSERT_TRUE(adapter.answer(second[1], pantum));
    drainEvents();
    const QJsonObject state = discovery.state();
    EXPECT_FALSE(state.value("running").toBool());
    EXPECT_EQ(state.value("checked").toInt(), 1);
    EXPECT_EQ(state.value("printers").toArray().size(), 1);
    // Two calls for each scan: nothing was sent after the cancel.
    EXPECT_EQ(adapter.calls.size(), 4u);
    // Cancelling with no scan running must leave the next start working.
    discovery.cancel();

    // The next scan's requests cannot be taken for the old ones.
    ASSERT_TRUE(discovery.start("10.5.5.0/24", "public").ok());
    // Section 1 is the part of the id that belongs to the scan. It differs even though both scans
    // cover the same subnet.
    for (const QString& id : openIds(adapter)) {
        EXPECT_NE(id.section('_', 1, 1), second[0].section('_', 1, 1));
    }
}

TEST(Discovery, DestroyedDiscoveryDropsLateAnswers) {
    test::RecordingAdapter adapter;
    // Declared outside the block because the ids are needed after Discovery is gone.
    QStringList open;
    {
        Discovery discovery(adapter);
        ASSERT_TRUE(discovery.start("10.6.6.0/24", "public").ok());
        open = openIds(adapter);
        ASSERT_EQ(open.size(), 2);
        // An answer posted but not yet handled when the object goes.
        ASSERT_TRUE(adapter.answer(open[0], QJsonObject{{kDescr, "Pantum BM5100ADN"}}));
    }
    // The answer to open[0] was posted but not handled, so Discovery still counts that probe as in
    // flight and its destructor cancels both.
    EXPECT_EQ(adapter.cancels, open);
    // The adapter still holds this completion and runs it after the destructor. The test passes if
    // neither this answer nor the posted one touches the destroyed object, so there is no state
    // left to compare.
    ASSERT_TRUE(adapter.answer(open[1], QJsonObject{{kDescr, "Pantum BM5100ADN"}}));
    QCoreApplication::processEvents();
}

}  // namespace
}  // namespace orv
