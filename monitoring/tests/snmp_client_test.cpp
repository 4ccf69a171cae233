/*
 * Exercises SnmpClient's rules for accepting and ending requests, and its plain OID queries,
 * against test agents on the network. The contract tests talk to a peer that stays silent, so a
 * request remains open long enough to meet a duplicate, the capacity limit, a cancel, the deadline
 * or the end of the client. The query tests cover value conversion, answers of the wrong shape and
 * input that is refused before sending. Results come in through the event loop, so a test either
 * waits for its Recorder with waitUntil() or lets await() do the waiting.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <memory>
#include <vector>

#include "monitoring/snmp/snmp_client.h"
#include "monitoring/tests/snmp_test_support.h"
#include "tests/support/peer_env.h"
#include "tests/support/wait.h"

namespace {

using namespace orv::test;
using orv::Error;
using orv::Result;
using orv::SnmpClient;

const Error kBusy{"busy", "Printer request already active or capacity reached"};

// A printer that never answers, with short PDU timeouts so that requests end quickly.
QJsonObject silentPrinter(const QString& id, int timeoutMs = 100) {
    QJsonObject config = printerConfig(peerValue("silent-udp", "SILENT_UDP_HOST"),
                                       peerValue("silent-udp", "SILENT_UDP_PORT").toInt(), "2c",
                                       {{"requestTimeoutMs", timeoutMs}});
    // The client tells open requests apart by this id: tests repeat it to collide and vary it to
    // run requests side by side.
    config.insert("id", id);
    return config;
}

// With next set, the agent is asked for the object that follows each OID instead of the OID
// itself.
QJsonObject query(const QJsonArray& oids, bool next = false) {
    return printerConfig(snmpsimHost(), snmpsimPort(), "2c",
                         {{"queryOids", oids}, {"queryNext", next}});
}

// Keeps results in a list so that a completion called twice shows up as a second entry. The
// callback points back to its Recorder, which must therefore still exist whenever the callback
// runs.
struct Recorder {
    std::vector<Result<QJsonObject>> results;
    std::function<void(Result<QJsonObject>)> callback() {
        return [this](Result<QJsonObject> result) { results.push_back(std::move(result)); };
    }
};

TEST(SnmpClientContract, RefusesDuplicatesAndRequestsOverCapacityAtOnce) {
    SnmpClient client;
    Recorder first, duplicate, second, third;
    client.request(silentPrinter("a"), community("public"), first.callback());
    client.request(silentPrinter("a"), community("public"), duplicate.callback());
    // Checked without waiting: a refusal has to be delivered before request() returns.
    ASSERT_EQ(duplicate.results.size(), 1u);
    EXPECT_EQ(duplicate.results[0].error(), kBusy);

    client.setCapacity(5);  // clamped to 2
    // With "a" still open, "b" takes the second of two places and "c" is refused. Had the capacity
    // of 5 been taken as given, "c" would have been accepted.
    client.request(silentPrinter("b"), community("public"), second.callback());
    client.request(silentPrinter("c"), community("public"), third.callback());
    EXPECT_TRUE(second.results.empty());
    ASSERT_EQ(third.results.size(), 1u);
    EXPECT_EQ(third.results[0].error(), kBusy);

    ASSERT_TRUE(waitUntil([&] { return first.results.size() + second.results.size() == 2; }, 5000));
    // Silence from the printer is a finding, not an error: the poll succeeds with a snapshot that
    // says reachable is false.
    EXPECT_TRUE(first.results[0].ok());
    EXPECT_FALSE(first.results[0].value().value("reachable").toBool());

    client.setCapacity(0);  // clamped to 1
    Recorder open, refused;
    // One place is left even at capacity 0, so "a" is accepted and "b" refused. Taken literally, 0
    // would have refused both.
    client.request(silentPrinter("a"), community("public"), open.callback());
    client.request(silentPrinter("b"), community("public"), refused.callback());
    ASSERT_EQ(refused.results.size(), 1u);
    EXPECT_EQ(refused.results[0].error(), kBusy);
    ASSERT_TRUE(waitUntil([&] { return !open.results.empty(); }, 5000));
}

// The nested request reuses both the id and the single place. It is accepted if the client frees
// the two before it calls the completion; freed afterwards, the nested request would end as busy
// and the last check would fail.
TEST(SnmpClientContract, CompletionMayAskAgainForTheSamePrinter) {
    SnmpClient client;
    client.setCapacity(1);
    Recorder again;
    bool firstDone = false;
    client.request(silentPrinter("a"), community("public"), [&](Result<QJsonObject>) {
        firstDone = true;
        client.request(silentPrinter("a"), community("public"), again.callback());
    });
    ASSERT_TRUE(waitUntil([&] { return !again.results.empty(); }, 5000));
    EXPECT_TRUE(firstDone);
    EXPECT_TRUE(again.results[0].ok());
}

TEST(SnmpClientContract, CancelledIdStaysBusyUntilItsResultArrives) {
    SnmpClient client;
    Recorder cancelled, meanwhile, later;
    // The long timeout of 5000 ms makes sure that the result expected within 2000 ms below comes
    // from the cancel and not from the printer's silence.
    client.request(silentPrinter("a", 5000), community("public"), cancelled.callback());
    client.cancel("a");
    // Cancelling merely asks for an early end. The id is taken until the cancelled result has been
    // delivered, so this request is refused.
    client.request(silentPrinter("a"), community("public"), meanwhile.callback());
    ASSERT_EQ(meanwhile.results.size(), 1u);
    EXPECT_EQ(meanwhile.results[0].error(), kBusy);

    ASSERT_TRUE(waitUntil([&] { return !cancelled.results.empty(); }, 2000));
    EXPECT_EQ(cancelled.results[0].error(), (Error{"cancelled", "Printer request cancelled"}));
    client.request(silentPrinter("a"), community("public"), later.callback());
    ASSERT_TRUE(waitUntil([&] { return !later.results.empty(); }, 5000));
    EXPECT_TRUE(later.results[0].ok());
}

TEST(SnmpClientContract, CancelAfterAFailedBuildLeavesTheBuildError) {
    SnmpClient client;
    Recorder recorder;
    // Version 1 credentials do not fit the 2c config, so the request fails while it is being
    // built. The cancel arrives before the event loop has delivered that error and must neither
    // replace it nor add a second result.
    client.request(silentPrinter("a"), community("public", "1"), recorder.callback());
    client.cancel("a");
    ASSERT_TRUE(waitUntil([&] { return !recorder.results.empty(); }, 2000));
    EXPECT_EQ(recorder.results[0].error(), (Error{"invalid-input", "Invalid SNMP credentials"}));
    // Gives a second completion the chance to arrive before the results are counted.
    drainEvents();
    EXPECT_EQ(recorder.results.size(), 1u);
}

TEST(SnmpClientContract, DestroyingTheClientCallsNoCompletion) {
    Recorder recorder;
    QElapsedTimer clock;
    clock.start();
    {
        SnmpClient client;
        client.request(silentPrinter("a", 5000), community("public"), recorder.callback());
        client.request(silentPrinter("b", 5000), community("public"), recorder.callback());
        // The condition is never true, so this simply runs the event loop for 100 ms and lets both
        // requests get under way before the client is destroyed.
        waitUntil([] { return false; }, 100);
    }
    // The requests could wait 5000 ms for an answer, so a short time shows that the destructor
    // gives them up instead of waiting for them.
    EXPECT_LT(clock.elapsed(), 2000);
    // A completion the worker posted before the end would be delivered now.
    drainEvents();
    EXPECT_TRUE(recorder.results.empty());
}

TEST(SnmpClientContract, TheDeadlineEndsARequestThatIsStillWaiting) {
    // The whole request may take 300 ms, far less than the 5000 ms timeout in the configs below,
    // so the deadline is what ends it. A query then fails with a timeout, while a poll still hands
    // over a snapshot that reports the printer as unreachable.
    SnmpClient client(std::chrono::milliseconds(300));
    QJsonObject queryConfig = silentPrinter("q", 5000);
    queryConfig.insert("queryOids", QJsonArray{"1.3.6.1.2.1.1.1.0"});
    const Outcome queried = await(client, queryConfig, community("public"));
    ASSERT_TRUE(queried.result);
    EXPECT_EQ(queried.error(), (Error{"timeout", "Printer request timed out"}));

    const Outcome polled = await(client, silentPrinter("p", 5000), community("public"));
    ASSERT_TRUE(polled.ok());
    EXPECT_FALSE(polled.snapshot().value("reachable").toBool());
    for (const Outcome* outcome : {&queried, &polled}) {
        EXPECT_GE(outcome->elapsedMs, 300);
        EXPECT_LT(outcome->elapsedMs, 2000);
    }
}

struct ConversionCase {
    const char* oid;
    QJsonValue expected;  // undefined: the answer is "unsupported"
};

TEST(SnmpQuery, AnswersCarryTheRequestedOidsAndTextValues) {
    // JSON numbers held as doubles are exact for all integers up to 2^53. The value
    // 9007199254740991 is 2^53 - 1 and passes, while the next one, 2^53, is unsupported, because
    // from there on neighbouring integers can share one double. The text literal is split before
    // its last letter because a hex escape takes in all hex digits that follow it, and "e" is one.
    const ConversionCase cases[] = {
        {"1.3.6.1.2.1.1.1.0", QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                                                "e")},
        {"1.3.6.1.2.1.1.2.0", "1.3.6.1.4.1.11.2.3.9.1"},
        {"1.3.6.1.4.1.55555.1.1.0", -5},
        {"1.3.6.1.4.1.55555.1.2.0", 4294967295.0},
        {"1.3.6.1.4.1.55555.1.3.0", 7},
        {"1.3.6.1.4.1.55555.1.4.0", 8640000},
        {"1.3.6.1.4.1.55555.1.5.0", 9007199254740991.0},
        {"1.3.6.1.4.1.55555.1.6.0", QJsonValue::Undefined},   // Counter64 of 2^53
        {"1.3.6.1.4.1.55555.1.7.0", QJsonValue::Undefined},   // IpAddress
        {"1.3.6.1.4.1.55555.1.99.0", QJsonValue::Undefined},  // noSuchObject
    };
    SnmpClient client;
    for (const ConversionCase& testCase : cases) {
        SCOPED_TRACE(testCase.oid);
        const Outcome outcome = await(client, query({testCase.oid}), community("values"));
        ASSERT_TRUE(outcome.result);
        if (testCase.expected.isUndefined()) {
            EXPECT_EQ(outcome.error(), (Error{"unsupported", "SNMP value unsupported"}));
        } else {
            ASSERT_TRUE(outcome.ok()) << outcome.error().code.toStdString();
            EXPECT_EQ(outcome.snapshot(), (QJsonObject{{testCase.oid, testCase.expected}}));
        }
    }

    // Asked for in descending order, 3 before 1, to show that each value is filed under its own
    // OID.
    const Outcome both = await(
        client, query({"1.3.6.1.4.1.55555.1.3.0", "1.3.6.1.4.1.55555.1.1.0"}), community("values"));
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(both.snapshot(),
              (QJsonObject{{"1.3.6.1.4.1.55555.1.3.0", 7}, {"1.3.6.1.4.1.55555.1.1.0", -5}}));
    // GETNEXT answers are keyed by the OID the agent answered with.
    const Outcome next = await(client, query({"1.3.6.1.4.1.55555.1.1"}, true), community("values"));
    ASSERT_TRUE(next.ok());
    // The query named the object without an instance; the next OID the agent holds is the same one
    // with .0 appended.
    EXPECT_EQ(next.snapshot(), (QJsonObject{{"1.3.6.1.4.1.55555.1.1.0", -5}}));
}

TEST(SnmpQuery, AnswersOutOfShapeAreRefused) {
    SnmpClient client;
    const QString host = peerValue("crafted-snmp", "CRAFTED_SNMP_HOST");
    const int port = peerValue("crafted-snmp", "CRAFTED_SNMP_PORT").toInt();
    const QJsonArray oids{"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.5.0"};
    // Both requests below share this config and ask for two OIDs. They differ in the community
    // alone, which decides how the peer answers.
    const QJsonObject config = printerConfig(host, port, "2c", {{"queryOids", oids}});
    EXPECT_EQ(await(client, config, community("extra")).error(),
              (Error{"size-limit", "SNMP response exceeds limits"}));
    EXPECT_EQ(await(client, config, community("fewer")).error(),
              (Error{"timeout", "Printer request timed out"}));
}

// Builds a complete set of credentials and then replaces the given keys, so that a refusal case
// departs from it in just the point it is about.
QJsonObject v3(const QJsonObject& changes = {}) {
    QJsonObject credentials{
        {"version", "3"},           {"username", "user"},       {"securityLevel", "authPriv"},
        {"authProtocol", "sha256"}, {"authKey", "auth-phrase"}, {"privProtocol", "aes"},
        {"privKey", "priv-phrase"}};
    for (auto it = changes.begin(); it != changes.end(); ++it)
        credentials.insert(it.key(), it.value());
    return credentials;
}

struct RefusalCase {
    const char* name;
    QJsonObject configChanges;
    QJsonObject credentials;
    Error expected;
};

// Requests that must fail before any packet leaves: the "printer" is a socket of the test.
TEST(SnmpQuery, InvalidRequestsFailWithoutSendingAPacket) {
    QUdpSocket printer;
    // Port 0 lets the system pick a free port, which localPort() reports further down.
    ASSERT_TRUE(printer.bind(QHostAddress::LocalHost, 0));
    QJsonArray tooMany;
    // The OIDs run from 1.3.6.1.2.1.1.1.0 to 1.3.6.1.2.1.1.33.0 and are well formed, so their
    // number is the one reason left to refuse them.
    for (int i = 0; i < 33; ++i) tooMany.append(QString("1.3.6.1.2.1.1.%1.0").arg(i + 1));
    const Error invalidRequest{"invalid-input", "Invalid SNMP request"};
    const Error invalidOid{"invalid-input", "Invalid OID"};
    // Version 3 cases change the config's version as well, or the mismatch with the credentials
    // would hide the fault under test. The short pass phrase has seven characters, one below the
    // minimum of eight in SNMPv3's user-based security. An OID cannot start with 3, since its
    // first arc is 0, 1 or 2.
    const RefusalCase cases[] = {
        {"33 OIDs", {{"queryOids", tooMany}}, community("public"), invalidRequest},
        {"no OIDs", {{"queryOids", QJsonArray{}}}, community("public"), invalidRequest},
        {"letter in OID", {{"queryOids", QJsonArray{"1.3.6.a"}}}, community("public"), invalidOid},
        {"first arc 3", {{"queryOids", QJsonArray{"3.6.1"}}}, community("public"), invalidOid},
        {"other version",
         {},
         community("public", "1"),
         {"invalid-input", "Invalid SNMP credentials"}},
        {"no community", {}, QJsonObject{{"version", "2c"}}, invalidRequest},
        {"v3 without authentication",
         {{"version", "3"}},
         v3({{"securityLevel", "noAuthNoPriv"}}),
         invalidRequest},
        {"v3 short pass phrase", {{"version", "3"}}, v3({{"authKey", "1234567"}}), invalidRequest},
        {"v3 other privacy", {{"version", "3"}}, v3({{"privProtocol", "des"}}), invalidRequest},
        {"v3 MD5", {{"version", "3"}}, v3({{"authProtocol", "md5"}}), invalidRequest},
        {"invalid port", {{"port", 0}}, community("public"), {"invalid-input", "Invalid port"}},
    };
    SnmpClient client;
    for (const RefusalCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QJsonObject config = printerConfig("127.0.0.1", printer.localPort(), "2c",
                                           {{"queryOids", QJsonArray{"1.3.6.1.2.1.1.1.0"}}});
        // Starts from a valid config and overwrites the keys of the case. An empty set of changes
        // leaves the fault to the credentials.
        for (auto it = testCase.configChanges.begin(); it != testCase.configChanges.end(); ++it)
            config.insert(it.key(), it.value());
        const Outcome outcome = await(client, config, testCase.credentials);
        ASSERT_TRUE(outcome.result);
        EXPECT_EQ(outcome.error(), testCase.expected);
    }
    // Anything sent would be queued at the socket before the completion came back.
    drainEvents();
    EXPECT_FALSE(printer.hasPendingDatagrams());
}

}  // namespace
