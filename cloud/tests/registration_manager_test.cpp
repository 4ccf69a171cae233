/*
 * Drives a RegistrationManager through a real CloudClient against a scripted FakeCloud server,
 * then checks the answer it gives and what it leaves in the state store and the credential store.
 * One server serves the whole suite and is reset before a test, while the stores live in a
 * directory that each test gets anew. Operations answer through a completion; an Outcome collects
 * the answers and waits for them. A reply must be scripted before the operation that meets it, and
 * a second manager built on the same stores plays the part of a restarted program.
 */
#include "cloud/registration/registration_manager.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "cloud/client/cloud_client.h"
#include "cloud/tests/outcome.h"
#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "storage/cloud_store.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/wait.h"

namespace {

using orv::CloudClient;
using orv::RegistrationManager;
using orv::Result;
using orv::test::FakeCloud;

// The manager receives this function as its clock, so expiry times computed here and the manager's
// own expiry checks follow the same real time.
QDateTime now() { return QDateTime::currentDateTimeUtc(); }

// Converting to UTC first makes the text end in Z, as in 2024-01-01T12:00:00.000Z, so it names one
// instant whatever the local time zone.
QString iso(const QDateTime& time) { return time.toUTC().toString(Qt::ISODateWithMs); }

// Counts what reaches the shared client.
class CountingTransport : public orv::CloudTransport {
public:
    // Keeps a reference only, so the wrapped transport must outlive this object.
    explicit CountingTransport(orv::CloudTransport& inner) : inner_(inner) {}
    void request(orv::HttpMethod method, const QUrl& server, const QString& path,
                 const QByteArray& token, const QJsonObject& body, Completion done) override {
        // Counted before forwarding, so a send that the inner transport turns down as busy counts
        // as well as one that reaches the server.
        ++sends;
        inner_.request(method, server, path, token, body, std::move(done));
    }
    // Forwarded without counting, as are the two methods below: the retry test measures plain
    // requests alone.
    void postUpdateStatus(const QUrl& server, const QByteArray& token, const QJsonObject& status,
                          const QString& channel, Completion done) override {
        inner_.postUpdateStatus(server, token, status, channel, std::move(done));
    }
    void cancelSupportRequest(const QString& id) override { inner_.cancelSupportRequest(id); }
    void postBytes(const QUrl& server, const QString& path, const QByteArray& token,
                   const QByteArray& body, Completion done) override {
        inner_.postBytes(server, path, token, body, std::move(done));
    }
    // Public and writable so that a test can zero it once start-up traffic is over.
    int sends = 0;

private:
    orv::CloudTransport& inner_;
};

using orv::test::Outcome;

// Holds one manager with its stores and client. The helpers run an operation to its end, so most
// tests read as straight-line code although the work is asynchronous.
class RegistrationManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Trust in the test CA has to be settled before the first HTTPS connection to the fake
        // server, hence before the server is created.
        if (!orv::test::testCaUnavailable().isEmpty()) orv::test::trustTestCaInProcess();
        cloud = new FakeCloud;
    }
    static void TearDownTestSuite() {
        delete cloud;
        cloud = nullptr;
    }
    void SetUp() override {
        // A fatal failure here makes the test framework skip the test body, so a server that did
        // not start shows its own error instead of a string of timeouts.
        ASSERT_TRUE(cloud->error().isEmpty()) << cloud->error().toStdString();
        // The server outlives single tests; without the reset, requests and scripted replies of an
        // earlier test would show up in this one.
        cloud->reset();
        store = std::make_unique<orv::CloudStore>(scratch.filePath("cloud.sqlite"));
        credentials = std::make_unique<orv::CredentialStore>(
            scratch.filePath("credentials"),
            orv::makeProtectedFileBackend(scratch.filePath("credentials"),
                                          scratch.filePath("credential-key")));
        // Comes last because the manager is built on the store and credentials created just above.
        manager = makeManager();
    }

    // Builds a manager on the fixture's stores, which is how the tests simulate a restart: memory
    // starts empty, stored records remain. A null transport selects the fixture's own client. In
    // "manager = makeManager()" the new manager is constructed before the old one is destroyed.
    std::unique_ptr<RegistrationManager> makeManager(orv::CloudTransport* transport = nullptr) {
        auto made = std::make_unique<RegistrationManager>(
            *store, *credentials, transport ? *transport : client, nullptr, &now, nullptr, false);
        // All managers of a test add to the same counter, so it is a total for the test and not
        // for the current manager.
        QObject::connect(made.get(), &RegistrationManager::authorityChanged,
                         [this] { ++authorityChanges; });
        return made;
    }

    // Takes a member pointer so that one helper serves login, refreshCustomers, printers and the
    // other operations with this signature. It returns after the completion has run, or records a
    // test failure when the wait gives up.
    Outcome run(void (RegistrationManager::*operation)(const QJsonObject&,
                                                       RegistrationManager::Completion),
                const QJsonObject& params) {
        Outcome outcome;
        (manager.get()->*operation)(params, outcome.done());
        EXPECT_TRUE(outcome.wait());
        return outcome;
    }

    // The slash added to the URL is deliberate: the state later shows the address without it,
    // which proves that login normalises what was typed.
    Outcome login(const QString& username = "u") {
        return run(&RegistrationManager::login, {{"generation", 0},
                                                 {"serverUrl", cloud->url().toString() + "/"},
                                                 {"username", username},
                                                 {"password", "p"}});
    }

    // Starts from a reply the manager accepts and replaces single members, so that a test names
    // only what it is about. For example {{"token", ""}} keeps the customers and the expiry one
    // hour ahead but blanks the token.
    QJsonObject loginReply(const QJsonObject& changes) {
        QJsonObject reply{{"token", "T1"},
                          {"expiresAt", iso(now().addSecs(3600))},
                          {"customers", QJsonArray{QJsonObject{{"id", "c1"}, {"name", "Acme"}}}},
                          {"selectionSession", true},
                          {"rememberedSession", true}};
        // Assigning through the key overwrites a member that exists and adds one that does not.
        for (auto it = changes.begin(); it != changes.end(); ++it) reply[it.key()] = it.value();
        return {{"json", reply}};
    }

    // Looks at the stored record and not at the manager, so tests can tell a session held in
    // memory from one that would survive a restart.
    bool remembered() const { return credentials->read("cloud_selection_session").ok(); }

    // Static because the suite set-up is static; it also lets the waiting lambdas use the server
    // without capturing anything.
    static FakeCloud* cloud;
    // Declaration order matters here. Members are destroyed in reverse, so the manager goes before
    // the client, credentials and store it was built on, and the directory is removed last, after
    // the objects that keep files in it.
    QTemporaryDir scratch;
    std::unique_ptr<orv::CloudStore> store;
    std::unique_ptr<orv::CredentialStore> credentials;
    CloudClient client{false};
    std::unique_ptr<RegistrationManager> manager;
    int authorityChanges = 0;
};

FakeCloud* RegistrationManagerTest::cloud = nullptr;

TEST_F(RegistrationManagerTest, SignsInAndShowsTheSession) {
    const Outcome outcome = login();
    ASSERT_TRUE(outcome.results[0].ok()) << outcome.code().toStdString();
    // The whole object is compared, so the answer may carry the customers and nothing else; a
    // token leaking to the caller would fail here.
    EXPECT_EQ(outcome.value(),
              QJsonDocument::fromJson(R"({"customers":[{"id":"c1","name":"Acme"}]})").object());
    const QJsonArray sent = cloud->requests("POST /api/login");
    // The body is compared as text, which works because QJsonObject keeps its keys sorted:
    // password, rememberSession, selectionSession, username.
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0]["body"],
              R"({"password":"p","rememberSession":true,"selectionSession":true,"username":"u"})");
    EXPECT_EQ(sent[0]["headers"]["Content-Type"], "application/json");
    // No token exists before sign-in, so the header has to be absent and not merely empty.
    EXPECT_FALSE(sent[0]["headers"].toObject().contains("Authorization"));

    const QJsonObject state = manager->state();
    EXPECT_EQ(state["authenticated"], true);
    EXPECT_EQ(state["authenticatedServerUrl"], cloud->url().toString());
    EXPECT_EQ(state["authenticatedUsername"], "u");
    EXPECT_EQ(state["loginPersistence"], "persistent");
    EXPECT_EQ(state["authenticatedCustomers"].toArray().size(), 1);
    EXPECT_TRUE(remembered());
    EXPECT_FALSE(manager->isBusy());
    // Signing in does not emit authorityChanged.
    EXPECT_EQ(authorityChanges, 0);
}

// A refused sign-in must also end the session that was there before. That is why each case signs
// in properly first and then checks both the memory and the stored record.
TEST_F(RegistrationManagerTest, RefusedSignInsLeaveTheUserSignedOut) {
    // Rows with params fail on the input itself: a plain http address, a name of 201 characters, a
    // numeric password. Rows with a reply use good input and fail on the answer, such as an expiry
    // 60 seconds in the past or a customer that has an id but no name.
    const struct {
        const char* name;
        QJsonObject params;
        QJsonObject reply;  // empty: nothing is sent
        QString code;
        QString message;
    } cases[] = {
        {"plain http",
         {{"serverUrl", QString("http://localhost:%1").arg(cloud->port())},
          {"username", "u"},
          {"password", "p"}},
         {},
         "invalid-server-url",
         "Enter an HTTPS server URL without credentials, path or query"},
        {"name too long",
         {{"serverUrl", cloud->url().toString()},
          {"username", QString(201, 'n')},
          {"password", "p"}},
         {},
         "invalid-input",
         "Enter username and password"},
        {"password not text",
         {{"serverUrl", cloud->url().toString()}, {"username", "u"}, {"password", 1}},
         {},
         "invalid-input",
         "Enter username and password"},
        {"expired",
         {},
         loginReply({{"expiresAt", iso(now().addSecs(-60))}}),
         "invalid-response",
         "Invalid login response"},
        {"not a time",
         {},
         loginReply({{"expiresAt", "soon"}}),
         "invalid-response",
         "Invalid login response"},
        {"no token", {}, loginReply({{"token", ""}}), "invalid-response", "Invalid login response"},
        {"customer without a name",
         {},
         loginReply({{"customers", QJsonArray{QJsonObject{{"id", "c1"}}}}}),
         "invalid-response",
         "Invalid customer response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(login().results[0].ok());
        ASSERT_TRUE(manager->isAuthenticated());
        // Drops the record of the good sign-in above, so the empty request list checked below
        // speaks for the refused attempt alone.
        cloud->reset();
        Outcome outcome;
        // Bad input has to be caught before anything goes over the network.
        if (c.reply.isEmpty()) {
            outcome = run(&RegistrationManager::login, c.params);
            EXPECT_TRUE(cloud->requests().isEmpty());
        } else {
            // The last argument limits the scripted reply to one request; the next case's good
            // sign-in gets the server's normal reply again.
            cloud->script("POST /api/login", c.reply, 1);
            outcome = login();
        }
        EXPECT_EQ(outcome.code(), c.code);
        EXPECT_EQ(outcome.message(), c.message);
        EXPECT_FALSE(manager->isAuthenticated());
        EXPECT_FALSE(remembered());
    }
}

TEST_F(RegistrationManagerTest, KeepsOnlyWhatTheServerLetsItRemember) {
    // Only selectionSession is turned off; rememberedSession stays true from the base reply. That
    // one refusal is enough to keep the session in memory and out of the credential store.
    cloud->script("POST /api/login",
                  loginReply({{"selectionSession", false},
                              {"customers", QJsonArray{QJsonObject{{"id", "c1"}, {"name", "A"}},
                                                       QJsonObject{{"id", "c1"}, {"name", "B"}}}}}),
                  1);
    const Outcome outcome = login();
    ASSERT_TRUE(outcome.results[0].ok()) << "a login reply may repeat an id";
    EXPECT_FALSE(remembered());
    // "session" ends with the process, in contrast to the "persistent" shown after a normal
    // sign-in.
    EXPECT_EQ(manager->state()["loginPersistence"], "session");
}

TEST_F(RegistrationManagerTest, RefreshesCustomersAsTheServerListsThem) {
    ASSERT_TRUE(login().results[0].ok());
    Outcome refreshed = run(&RegistrationManager::refreshCustomers, {});
    ASSERT_TRUE(refreshed.results[0].ok()) << refreshed.code().toStdString();
    // The refresh keeps every member the server sends.
    EXPECT_EQ(refreshed.value()["authenticatedCustomers"],
              QJsonDocument::fromJson(R"([{"id":"c1","name":"Acme","extra":1}])").array());
    const QJsonArray sessionChecks = cloud->requests("GET /api/collector-session");
    ASSERT_EQ(sessionChecks.size(), 1);
    // The normal reply of the fake server issues tokens that begin with "sess-", whereas
    // loginReply hands out "T1". The prefix thus shows which sign-in a request belongs to.
    EXPECT_TRUE(sessionChecks[0]["headers"]["Authorization"].toString().startsWith("Bearer sess-"));

    // The same repeated id that a login reply may contain is refused in a refresh, because the two
    // replies are checked by different rules.
    cloud->script("GET /api/collector-session",
                  {{"json", QJsonObject{{"customers",
                                         QJsonArray{QJsonObject{{"id", "c1"}, {"name", "A"}},
                                                    QJsonObject{{"id", "c1"}, {"name", "B"}}}}}}},
                  1);
    refreshed = run(&RegistrationManager::refreshCustomers, {});
    EXPECT_EQ(refreshed.code(), "invalid-response");
    EXPECT_EQ(refreshed.message(), "Invalid customer list");
    // A malformed list fails the refresh only; the session stays usable, unlike after a 401.
    EXPECT_TRUE(manager->isAuthenticated());
}

TEST_F(RegistrationManagerTest, QueriesPrintersOfTheSessionsCustomers) {
    // The id contains a slash, which must travel as %2F. Sent raw, "a/b" would split into two path
    // segments and address something else.
    cloud->script(
        "POST /api/login",
        loginReply({{"customers", QJsonArray{QJsonObject{{"id", "a/b"}, {"name", "Slash"}}}}}), 1);
    ASSERT_TRUE(login().results[0].ok());
    cloud->script("GET /api/customers/a%2Fb/printers", {{"body", "[]"}}, 1);
    Outcome listed = run(&RegistrationManager::printers, {{"customerId", "a/b"}});
    // The server answered with a bare array, and the manager wraps it in an object under "items".
    EXPECT_EQ(listed.value(), (QJsonObject{{"items", QJsonArray()}}));
    const QJsonArray slashed = cloud->requests("GET /api/customers/a%2Fb/printers");
    ASSERT_EQ(slashed.size(), 1);
    EXPECT_EQ(slashed[0]["headers"]["Authorization"], "Bearer T1");

    // Signing in again replaces the customer list: c1 becomes available and the token changes from
    // T1 to one the server issued.
    ASSERT_TRUE(login().results[0].ok());
    listed = run(&RegistrationManager::printers, {{"customerId", "c1"}});
    ASSERT_TRUE(listed.results[0].ok()) << listed.code().toStdString();
    EXPECT_TRUE(listed.value()["items"].isArray());
    const QJsonArray asked = cloud->requests("GET /api/customers/c1/printers");
    ASSERT_EQ(asked.size(), 1);
    EXPECT_TRUE(asked[0]["headers"]["Authorization"].toString().startsWith("Bearer sess-"));

    // "zz" is not among the session's customers, so it is denied although the session itself is
    // valid.
    listed = run(&RegistrationManager::printers, {{"customerId", "zz"}});
    EXPECT_EQ(listed.code(), "access-denied");
    EXPECT_EQ(listed.message(), "Customer access denied");

    // An object with "items" is not enough; the member must be an array.
    cloud->script("GET /api/customers/c1/printers", {{"json", QJsonObject{{"items", 1}}}}, 1);
    listed = run(&RegistrationManager::printers, {{"customerId", "c1"}});
    EXPECT_EQ(listed.message(), "Invalid printer list");

    const Outcome looked = run(&RegistrationManager::lookup, {{"customerId", "c1"}, {"q", "x"}});
    EXPECT_EQ(looked.value(), (QJsonObject{{"customerId", "c1"}, {"q", "x"}}));

    // A 401 on an ordinary query ends the session everywhere: the state shows signed out and the
    // stored record is removed, so a restart cannot bring the rejected token back.
    cloud->script("GET /api/customers/c1/printers", {{"status", 401}}, 1);
    listed = run(&RegistrationManager::printers, {{"customerId", "c1"}});
    EXPECT_EQ(listed.code(), "http-401");
    EXPECT_EQ(listed.message(), "Authentication expired or invalid. Authenticate again.");
    EXPECT_FALSE(manager->state()["authenticated"].toBool());
    EXPECT_FALSE(remembered());

    // With the session gone the same call now fails for lack of authentication, a different code
    // from the http-401 that ended it.
    listed = run(&RegistrationManager::printers, {{"customerId", "c1"}});
    EXPECT_EQ(listed.code(), "authentication-required");
    EXPECT_EQ(listed.message(), "Authenticate again before selecting printers");
    // Preparing support is not treated as a failure when signed out: it answers with a value that
    // says unavailable.
    EXPECT_EQ(run(&RegistrationManager::preparePrinterSupport, {{"customerId", "zz"}}).value(),
              (QJsonObject{{"available", false}}));
}

// Start-up trusts the stored session at once and verifies it afterwards. Only a definite rejection
// ends it; a server error leaves both session and record in place, so an outage does not sign the
// user out.
TEST_F(RegistrationManagerTest, RestoresTheRememberedSessionAtStartUp) {
    const struct {
        const char* name;
        QJsonObject reply;  // of the session check at start-up
        bool kept;
    } cases[] = {
        {"live", {}, true},
        {"server error", {{"status", 500}}, true},
        {"revoked", {{"status", 401}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud->reset();
        manager = makeManager();
        ASSERT_TRUE(login().results[0].ok());
        // The second manager stands for the next program start. Constructing it restores nothing;
        // that is the job of initialize().
        manager = makeManager();
        EXPECT_FALSE(manager->isAuthenticated());
        if (!c.reply.isEmpty()) cloud->script("GET /api/collector-session", c.reply, 1);
        // Answers synchronously, before the session check has had a reply, which is why the result
        // is authenticated even in the revoked case.
        const Result<QJsonObject> started = manager->initialize();
        ASSERT_TRUE(started.ok());
        EXPECT_EQ(started.value()["authenticated"], true) << "restored before the check answers";
        ASSERT_TRUE(orv::test::waitUntil(
            [] { return !cloud->requests("GET /api/collector-session").isEmpty(); }));
        // The condition never holds, so this simply lets 300 ms pass: time for the reply to be
        // handled, and for an unwanted second check to show itself.
        orv::test::waitUntil([] { return false; }, 300);
        const QJsonArray checks = cloud->requests("GET /api/collector-session");
        ASSERT_EQ(checks.size(), 1);
        EXPECT_TRUE(checks[0]["headers"]["Authorization"].toString().startsWith("Bearer sess-"));
        EXPECT_EQ(manager->isAuthenticated(), c.kept);
        EXPECT_EQ(remembered(), c.kept);
    }

    // An expired record is forgotten without asking the server.
    QJsonObject expired{{"username", "u"},
                        {"serverUrl", cloud->url().toString()},
                        {"token", "old"},
                        {"expiresAt", iso(now().addDays(-1))},
                        {"customers", QJsonArray()}};
    // Uses the key under which the manager keeps its session, with an expiry one day in the past.
    ASSERT_TRUE(
        credentials
            ->write("cloud_selection_session", orv::SecureBytes(QJsonDocument(expired).toJson()))
            .ok());
    // Clears the checks made by the cases above, so the final empty list proves that no request
    // was made for the expired record.
    cloud->reset();
    manager = makeManager();
    ASSERT_TRUE(manager->initialize().ok());
    EXPECT_FALSE(manager->isAuthenticated());
    EXPECT_FALSE(remembered());
    EXPECT_TRUE(cloud->requests().isEmpty());
}

TEST_F(RegistrationManagerTest, RunsOneSetupOperationAtATime) {
    // The delay of 1.5 seconds keeps the login running while a second operation is attempted.
    cloud->script("POST /api/login", {{"delay", 1.5}}, 1);
    Outcome first, second, third;
    manager->login({{"serverUrl", cloud->url().toString()}, {"username", "u"}, {"password", "p"}},
                   [&](Result<QJsonObject> result) {
                       first.results.push_back(std::move(result));
                       EXPECT_FALSE(manager->isBusy()) << "the lock is free before done runs";
                       // Starting an operation from inside the completion is allowed. Its success
                       // also shows that the new session is in place before the caller hears of
                       // it.
                       manager->refreshCustomers({}, third.done());
                   });
    EXPECT_TRUE(manager->isBusy());
    manager->refreshCustomers({}, second.done());
    // Checked without waiting: a refusal for being busy is delivered before the call returns.
    ASSERT_EQ(second.results.size(), 1u);
    EXPECT_EQ(second.code(), "busy");
    EXPECT_EQ(second.message(), "Another cloud setup operation is running");
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(third.wait());
    EXPECT_TRUE(third.results[0].ok()) << third.code().toStdString();
}

TEST_F(RegistrationManagerTest, ASyncContactHoldsTheLockUntilReleased) {
    EXPECT_TRUE(manager->tryAcquire());
    // The lock is not re-entrant; a second attempt fails even for the holder.
    EXPECT_FALSE(manager->tryAcquire());
    EXPECT_TRUE(manager->isBusy());
    Outcome refused;
    manager->refreshCustomers({}, refused.done());
    ASSERT_EQ(refused.results.size(), 1u);
    EXPECT_EQ(refused.code(), "busy");
    manager->release();
    EXPECT_FALSE(manager->isBusy());
    // Taking and freeing the lock says nothing about the session, so no change is announced.
    EXPECT_EQ(authorityChanges, 0);

    // A setup operation holds the same lock.
    cloud->script("POST /api/login", {{"delay", 0.5}}, 1);
    Outcome signedIn;
    manager->login({{"serverUrl", cloud->url().toString()}, {"username", "u"}, {"password", "p"}},
                   signedIn.done());
    // Login took the lock before returning, so the attempt fails at once, while the request is
    // still on its way.
    EXPECT_FALSE(manager->tryAcquire());
    ASSERT_TRUE(signedIn.wait());
    EXPECT_TRUE(manager->tryAcquire());
}

TEST_F(RegistrationManagerTest, RetriesABusyClientForFiveSeconds) {
    ASSERT_TRUE(login().results[0].ok());
    CountingTransport counting(client);
    // Restores the session that the first manager stored, and from here on sends through the
    // counter, which shares the fixture's client.
    manager = makeManager(&counting);
    ASSERT_TRUE(manager->initialize().ok());
    ASSERT_TRUE(orv::test::waitUntil(
        [] { return !cloud->requests("GET /api/collector-session").isEmpty(); }));
    // Lets the start-up check finish, so that the only thing keeping the client busy later is the
    // slow request.
    orv::test::waitUntil([] { return false; }, 200);

    // Another user of the shared client holds it well past the deadline.
    cloud->script("GET /api/slow", {{"delay", 7}}, 1);
    Outcome slow;
    // Goes straight to the client, past the counter and the manager's lock, so the manager finds
    // the transport occupied while it is itself idle. The 7 seconds outlast the 5 seconds of
    // retrying.
    client.request(orv::HttpMethod::Get, cloud->url(), "/api/slow", {}, {}, slow.done());
    // The start-up check was counted too and must not weigh in the limits below.
    counting.sends = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    Outcome listed;
    manager->printers({{"customerId", "c1"}}, listed.done());
    ASSERT_TRUE(listed.wait(8000));
    EXPECT_EQ(listed.code(), "busy");
    EXPECT_GE(elapsed.elapsed(), 4800);
    // Below the 7 seconds of the slow request, so the manager gave up while the client was still
    // held.
    EXPECT_LT(elapsed.elapsed(), 6500);
    // One first send plus a retry every 100 ms for 5 seconds would make 51. The lower limit of 40
    // leaves room for timers that fire late.
    EXPECT_LE(counting.sends, 51);
    EXPECT_GE(counting.sends, 40);
    EXPECT_TRUE(cloud->requests("GET /api/customers/c1/printers").isEmpty());
    ASSERT_TRUE(slow.wait());
}

TEST_F(RegistrationManagerTest, DestroyingAnswersTheWaitingOperationStopped) {
    cloud->script("POST /api/login", {{"delay", 1}}, 1);
    Outcome outcome;
    manager->login({{"serverUrl", cloud->url().toString()}, {"username", "u"}, {"password", "p"}},
                   outcome.done());
    // Waits until the server has the login, so that destruction hits a request in flight and not
    // one still to be sent.
    ASSERT_TRUE(orv::test::waitUntil([] { return !cloud->requests().isEmpty(); }));
    manager.reset();
    // The answer arrives during destruction; a caller is not left waiting for ever.
    ASSERT_EQ(outcome.results.size(), 1u);
    EXPECT_EQ(outcome.code(), "stopped");
    EXPECT_EQ(outcome.message(), "Collector stopped");
    // Longer than the reply's delay of 1 second. The late reply has time to arrive and must not
    // run the completion again.
    orv::test::waitUntil([] { return false; }, 1500);
    EXPECT_EQ(outcome.results.size(), 1u);
    EXPECT_EQ(authorityChanges, 0);
}

TEST_F(RegistrationManagerTest, StateShowsTheStoredStateAndItsCounts) {
    QJsonObject stored = orv::unwrap(store->state());
    EXPECT_TRUE(manager->state()["lastUpload"].isNull());
    // One half of the sum checked below: 4 from the stored state plus 3 from the metadata table
    // gives 7.
    stored["dropped"] = 4;
    // A last sync 60 seconds in the future means the clock went backwards. That message takes
    // precedence over the stored error set on the next line.
    stored["lastSync"] = iso(now().addSecs(60));
    stored["error"] = "Stored error";
    ASSERT_TRUE(store->saveState(stored).ok());
    sqlite3* db = nullptr;
    // Sets the counter through a separate connection to the same database file. An UPDATE that
    // matches no row also returns SQLITE_OK, so it is the total of 7 that confirms the row was
    // there.
    ASSERT_EQ(sqlite3_open(scratch.filePath("cloud.sqlite").toUtf8(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE cloud_metadata SET value=3 WHERE key='nativeDropped'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    const QJsonObject state = manager->state();
    EXPECT_EQ(state["dropped"], 7);
    EXPECT_EQ(state["error"], "Device clock is earlier than the last successful sync.");
    EXPECT_EQ(state["authenticated"], false);
    EXPECT_EQ(state["authenticatedServerUrl"], "");
    EXPECT_EQ(state["authenticatedCustomers"], QJsonArray());
    EXPECT_EQ(state["status"], "disconnected");
    EXPECT_EQ(state["pendingSetup"], false);
    // Absent when no setup is pending, not present with an empty value.
    EXPECT_FALSE(state.contains("setupServerUrl"));
    EXPECT_EQ(state["pendingPrinterRegistrations"], 0);

    // With the clock problem and the stored error both cleared, the hint about unregistered
    // printers can show.
    stored["lastSync"] = QJsonValue::Null;
    stored["error"] = QJsonValue::Null;
    stored["pendingAppends"] = QJsonArray{QJsonObject{{"localPrinterId", "p1"}}};
    ASSERT_TRUE(store->saveState(stored).ok());
    EXPECT_EQ(manager->state()["error"],
              "Some locally saved printers need Cloud registration. Edit the printer and save to "
              "retry.");
    EXPECT_EQ(manager->state()["pendingPrinterRegistrations"], 1);
}

}  // namespace

namespace {

// A printer that a registration refers to may be renamed but not re-addressed or removed while
// signed out. The three sources are the stored bindings (p1), the bindings of a pending setup (p2)
// and the pending appends (p3).
TEST_F(RegistrationManagerTest, GuardsPrintersTheRegistrationDependsOn) {
    QJsonObject stored = orv::unwrap(store->state());
    stored["bindings"] = QJsonArray{QJsonObject{
        {"localPrinterId", "p1"}, {"printerId", "s1"}, {"identity", "10.0.0.1:161:2c"}}};
    stored["pendingAppends"] =
        QJsonArray{QJsonObject{{"localPrinterId", "p3"}, {"identity", "10.0.0.3:161:2c"}}};
    ASSERT_TRUE(store->saveState(stored).ok());
    // The binding of p2 exists in this record alone, so the check has to read the pending setup as
    // well as the state.
    ASSERT_TRUE(
        store
            ->savePending({{"kind", "enroll"},
                           {"url", "https://cloud.example"},
                           {"customerId", "c1"},
                           {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "p2"},
                                                               {"printerId", "s2"},
                                                               {"identity", "10.0.0.2:161:2c"}}}},
                           {"input", QJsonObject{{"requestId", "r1"}}}})
            .ok());
    const QString bound = "authentication-required";
    // The identity is the one the printer would have after the change, and empty means removal.
    // For p1, keeping port 161 is allowed and moving to 162 is refused; p4 appears nowhere and may
    // go.
    const struct {
        QString printer;
        QString identity;
        QString code;  // empty: allowed
    } cases[] = {
        {"p1", "10.0.0.1:161:2c", ""},     // renamed only
        {"p1", "10.0.0.1:162:2c", bound},  // another port
        {"p1", "", bound},                 // removed
        {"p2", "", bound},                 // bound in the pending setup only
        {"p3", "10.0.0.3:161:1", "pending-setup"},
        {"p4", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.printer + " " + c.identity).toStdString());
        const Result<QJsonObject> checked = manager->checkPrinterChange(c.printer, c.identity);
        EXPECT_EQ(checked.ok() ? QString() : checked.error().code, c.code);
    }
}

TEST_F(RegistrationManagerTest, ReadsTheCredentialOnlyWhenItMatchesTheState) {
    // A fresh state names no credential, which is reported as unavailable.
    EXPECT_EQ(manager->credentials().error(),
              (orv::Error{"credentials-unavailable", "Cloud credentials unavailable"}));
    QJsonObject stored = orv::unwrap(store->state());
    // Gives each of the four members a distinct value, such as "keyId-1", so that swapped members
    // could not pass as a match.
    for (const char* key : {"collectorId", "customerId", "keyId", "serverId"}) {
        stored[key] = QString(key) + "-1";
    }
    // The state names the key under which the credential is stored; the record itself lives in the
    // credential store.
    stored["credentialRef"] = "cloud_test";
    ASSERT_TRUE(store->saveState(stored).ok());
    QJsonObject credential{{"collectorId", "collectorId-1"},
                           {"customerId", "customerId-1"},
                           {"keyId", "keyId-1"},
                           {"serverId", "serverId-1"},
                           {"token", "secret"}};
    // A lambda without a result, as ASSERT macros require. A failure inside leaves the lambda but
    // not the test.
    const auto write = [&](const QJsonObject& value) {
        ASSERT_TRUE(
            credentials->write("cloud_test", orv::SecureBytes(QJsonDocument(value).toJson())).ok());
    };
    write(credential);
    ASSERT_TRUE(manager->credentials().ok());
    EXPECT_EQ(manager->credentials().value()["token"], "secret");
    // A missing member counts as a mismatch just as a different value would. The same manager
    // notices it, so the record is read afresh on each call.
    credential.remove("serverId");
    write(credential);
    EXPECT_EQ(manager->credentials().error().message,
              "Stored registration does not match cloud state");
    // Valid JSON but not an object, which is reported as corrupt data and not as a mismatch.
    ASSERT_TRUE(credentials->write("cloud_test", orv::SecureBytes(QByteArray("[1]"))).ok());
    EXPECT_EQ(manager->credentials().error().code, "corrupt-data");
}

}  // namespace
