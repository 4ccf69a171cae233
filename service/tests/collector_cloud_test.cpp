// Cloud sign-in through the real collector: orv-collector --request against the fake cloud
// service, trusted through the test CA in the system store, with a local client watching the
// events as the settings window does.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include "service/tests/collector_cloud_fixture.h"

namespace orv {
namespace {

using test::CollectorSandbox;
using test::FakeCloud;
using test::onlyLine;
using test::RunningCollector;
using test::waitUntil;

using test::CollectorCloudTest;
using test::iso;

// Exercises sign-in, customer and printer lists, remembered sessions and the cloud.state counters,
// and compares the replies with the events a local client saw and the requests the fake cloud
// recorded. Server answers that differ from the normal ones are scripted for a single request, so
// each has to be set up right before the step meant to receive it. Events travel apart from the
// replies, so tests wait for them before taking the list. Whether a session survived is read back
// through authenticated(), and a restart shows whether it was also remembered on disk.
TEST_F(CollectorCloudTest, SignInAndItsRefusals) {
    EXPECT_EQ(
        result("cloud.login", login()),
        (QJsonObject{{"customers", QJsonArray{QJsonObject{{"id", "c1"}, {"name", "Acme"}}}}}));
    const QJsonArray logins = cloud.requests("POST /api/login");
    ASSERT_EQ(logins.size(), 1);
    const QJsonObject headers = logins.at(0)["headers"].toObject();
    EXPECT_EQ(headers.value("Content-Type"), "application/json");
    // No session exists yet, so the credentials travel in the body and there is no token to send.
    EXPECT_FALSE(headers.contains("Authorization"));
    // Compared as parsed JSON, so that key order and spacing do not matter.
    EXPECT_EQ(QJsonDocument::fromJson(logins.at(0)["body"].toString().toUtf8()).object(),
              (QJsonObject{{"username", "u"},
                           {"password", "p"},
                           {"selectionSession", true},
                           {"rememberSession", true}}));
    EXPECT_TRUE(waitUntil([&] { return events.size() >= 2; }));
    // The comparison covers the order too: the cloud state is announced before the access state.
    EXPECT_EQ(takeEvents(), (QStringList{"cloud.changed", "access.changed"}));
    const QJsonObject state = result("cloud.state");
    EXPECT_EQ(state.value("authenticated"), true);
    EXPECT_EQ(state.value("authenticatedServerUrl"), cloud.url().toString());
    EXPECT_EQ(state.value("authenticatedUsername"), "u");
    EXPECT_EQ(state.value("loginPersistence"), "persistent");

    const QString port = QString::number(cloud.port());
    // One refused sign-in with the error it must give. An empty loginReply leaves the server's
    // normal answer in place.
    struct Refusal {
        const char* name;
        QJsonObject params;
        QJsonObject loginReply;  // scripted for the one login it sends
        Error error;
    };
    // Each case spoils one thing. The last reply is complete except that its session ended a
    // minute ago, so the expiry is what gets it refused.
    const Refusal refusals[] = {
        {"plain HTTP",
         {{"generation", 0},
          {"serverUrl", "http://localhost:" + port},
          {"username", "u"},
          {"password", "p"}},
         {},
         {"invalid-server-url", "Enter an HTTPS server URL without credentials, path or query"}},
        {"long user name",
         login(QString(201, 'u')),
         {},
         {"invalid-input", "Enter username and password"}},
        {"past expiry",
         login(),
         {{"json", QJsonObject{{"token", "sess-old"},
                               {"expiresAt", iso(QDateTime::currentDateTimeUtc().addSecs(-60))},
                               {"customers", QJsonArray{QJsonObject{{"id", "c1"}, {"name", "A"}}}},
                               {"selectionSession", true},
                               {"rememberedSession", true}}}},
         {"invalid-response", "Invalid login response"}},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        // A good sign-in before each case. Without it the check at the end of the loop would pass
        // merely because the case before had already signed the user out.
        ASSERT_FALSE(result("cloud.login", login()).isEmpty());
        ASSERT_TRUE(authenticated());
        // Has to come after the good sign-in, which would otherwise use up the scripted reply.
        if (!refusal.loginReply.isEmpty()) cloud.script("POST /api/login", refusal.loginReply, 1);
        EXPECT_EQ(failure("cloud.login", refusal.params), refusal.error);
        // Sign-in signs out first: a refused one leaves the user signed out.
        EXPECT_FALSE(authenticated());
    }

    // A customer list that repeats an id is refused, and the cloud state did not change.
    ASSERT_FALSE(result("cloud.login", login()).isEmpty());
    // Clears the events of the sign-ins, so that the list below holds those of the refused refresh
    // alone.
    takeEvents();
    const QJsonObject acme{{"id", "c1"}, {"name", "Acme"}};
    cloud.script("GET /api/collector-session",
                 {{"json", QJsonObject{{"customers", QJsonArray{acme, acme}}}}}, 1);
    EXPECT_EQ(failure("cloud.refreshCustomers", {{"generation", 0}}),
              (Error{"invalid-response", "Invalid customer list"}));
    EXPECT_TRUE(waitUntil([&] { return !events.isEmpty(); }));
    EXPECT_EQ(takeEvents(), QStringList{"access.changed"});
}

TEST_F(CollectorCloudTest, PrintersOfTheSessionsCustomers) {
    // A customer id with a slash must reach the server as a%2Fb; sent as it is, it would split
    // into two path segments. The fixed token lets the request below be matched exactly.
    QJsonObject reply{{"token", "sess-slash"},
                      {"expiresAt", iso(QDateTime::currentDateTimeUtc().addSecs(3600))},
                      {"customers", QJsonArray{QJsonObject{{"id", "a/b"}, {"name", "Slash"}},
                                               QJsonObject{{"id", "c1"}, {"name", "Acme"}}}},
                      {"selectionSession", true},
                      {"rememberedSession", true}};
    cloud.script("POST /api/login", {{"json", reply}}, 1);
    ASSERT_FALSE(result("cloud.login", login()).isEmpty());
    cloud.script("GET /api/customers/a%2Fb/printers",
                 {{"json", QJsonObject{{"items", QJsonArray()}}}}, 1);
    EXPECT_EQ(result("cloud.printers", {{"generation", 0}, {"customerId", "a/b"}}),
              (QJsonObject{{"items", QJsonArray()}}));
    const QJsonArray slashed = cloud.requests("GET /api/customers/a%2Fb/printers");
    ASSERT_EQ(slashed.size(), 1);
    EXPECT_EQ(slashed.at(0)["headers"]["Authorization"], "Bearer sess-slash");
    // "zz" is not among the customers of this session.
    EXPECT_EQ(failure("cloud.printers", {{"generation", 0}, {"customerId", "zz"}}),
              (Error{"access-denied", "Customer access denied"}));

    // One 401 on an ordinary request is enough to end the session, on disk as well: the restart
    // below must neither sign in again nor ask the server.
    cloud.script("GET /api/customers/c1/printers", {{"status", 401}}, 1);
    EXPECT_EQ(failure("cloud.printers", {{"generation", 0}, {"customerId", "c1"}}),
              (Error{"http-401", "Authentication expired or invalid. Authenticate again."}));
    EXPECT_FALSE(authenticated());
    // Nothing is left to restore.
    const qsizetype checks = cloud.requests("GET /api/collector-session").size();
    restart(-1);
    waitUntil([] { return false; }, 1000);
    EXPECT_FALSE(authenticated());
    EXPECT_EQ(cloud.requests("GET /api/collector-session").size(), checks);
}

TEST_F(CollectorCloudTest, RememberedSessionAcrossRestarts) {
    ASSERT_FALSE(result("cloud.login", login()).isEmpty());
    // One start of the collector. An empty check leaves the server's normal answer in place.
    struct Start {
        const char* name;
        QJsonObject check;  // the reply to the start's session check
        bool kept;
    };
    // All starts share the one sign-in above, so the order counts: "revoked" makes the collector
    // forget the session and has to be last. A 500 says nothing about the token, so the session is
    // kept.
    const Start starts[] = {
        {"live", {}, true},
        {"server error", {{"status", 500}}, true},
        {"revoked", {{"status", 401}}, false},
    };
    for (const Start& s : starts) {
        SCOPED_TRACE(s.name);
        if (!s.check.isEmpty()) cloud.script("GET /api/collector-session", s.check, 1);
        const qsizetype before = cloud.requests("GET /api/collector-session").size();
        restart(before);
        const QJsonArray checks = cloud.requests("GET /api/collector-session");
        // Exactly one session check for the start, so a failed one is not repeated at once.
        ASSERT_EQ(checks.size(), before + 1);
        EXPECT_TRUE(
            checks.last()["headers"]["Authorization"].toString().startsWith("Bearer sess-"));
        EXPECT_EQ(authenticated(), s.kept);
    }
    // Forgotten: the next start asks nothing.
    const qsizetype before = cloud.requests("GET /api/collector-session").size();
    restart(-1);
    // There is no event to wait for when nothing should happen; a second gives an unwanted request
    // time to arrive.
    waitUntil([] { return false; }, 1000);
    EXPECT_EQ(cloud.requests("GET /api/collector-session").size(), before);
    EXPECT_FALSE(authenticated());
}

TEST_F(CollectorCloudTest, SlowSignInHoldsOtherSetupAndPrinterChanges) {
    cloud.script("POST /api/login", {{"delay", 3}}, 1);
    // Runs beside the test, so that other requests can be sent during the three seconds the server
    // holds back its answer.
    QProcess slow;
    slow.setProcessEnvironment(sandbox.environment());
    slow.start(test::collectorProgram(),
               {"--request", "cloud.login", "--data-dir", sandbox.dataDirectory()});
    slow.write(QJsonDocument(login()).toJson(QJsonDocument::Compact));
    slow.closeWriteChannel();
    // Once the login has reached the server the operation is certainly running; asked earlier, the
    // requests below might get in ahead of it.
    ASSERT_TRUE(waitUntil([&] { return !cloud.requests("POST /api/login").isEmpty(); }));
    EXPECT_EQ(failure("cloud.refreshCustomers", {{"generation", 0}}),
              (Error{"busy", "Another cloud setup operation is running"}));
    // No printer is given, yet the answer is "busy": the running setup is reported ahead of the
    // missing data.
    EXPECT_EQ(failure("printers.save", {{"generation", 0}}),
              (Error{"busy", "Cloud setup or sync is running"}));
    ASSERT_TRUE(waitUntil([&] { return slow.state() == QProcess::NotRunning; }, 15000));
    EXPECT_TRUE(onlyLine(slow.readAllStandardOutput()).contains("result"));
    // The requests turned away in the meantime did not disturb the sign-in.
    EXPECT_TRUE(authenticated());
}

TEST_F(CollectorCloudTest, StateCountsAndTheClockWarning) {
    // The stores are edited while the collector is stopped, so it cannot write over the changes
    // and reads them at its next start.
    ASSERT_EQ(stop(), 0);
    const QString now = iso(QDateTime::currentDateTimeUtc());
    // The insert makes sure that row 1 exists for the update, and leaves a present one alone.
    // json_set then replaces two keys and keeps the rest of the state. A last sync 60 s in the
    // future is what makes the device clock look slow.
    sqlite("cloud.sqlite",
           QString("INSERT INTO cloud_state VALUES(1,'{}') ON CONFLICT(id) DO NOTHING;"
                   "UPDATE cloud_state SET value=json_set(value,'$.dropped',4,'$.lastSync','%1');"
                   "UPDATE cloud_metadata SET value=3 WHERE key='nativeDropped';")
               .arg(iso(QDateTime::currentDateTimeUtc().addSecs(60))));
    sqlite("printers.sqlite",
           QString("INSERT INTO forwarding_journal(batchId,queueId,created,identity,payload) "
                   "VALUES('b1','q1','%1','i','{}'),('b2','q1','%1','i','{}');"
                   "UPDATE native_metadata SET value=1 WHERE key='forwardingDropped';")
               .arg(now));
    ASSERT_TRUE(start());
    const QJsonObject state = result("cloud.state");
    EXPECT_EQ(state.value("error"), "Device clock is earlier than the last successful sync.");
    EXPECT_EQ(state.value("dropped"), 8);  // the outbox's 3, the stored 4 and the journal's 1
    // The rows b1 and b2 put into the journal above.
    EXPECT_EQ(state.value("pending"), 2);
}

}  // namespace
}  // namespace orv
