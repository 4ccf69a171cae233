// Enrolment, recovery, the pending setup and the registration apply of the registration manager,
// over the real cloud client against the fake cloud service.
#include <gtest/gtest.h>

#include <optional>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "cloud/client/cloud_client.h"
#include "cloud/registration/registration_manager.h"
#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "seams/support_part.h"
#include "storage/cloud_store.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/wait.h"

namespace {

using orv::Error;
using orv::RegistrationManager;
using orv::Result;
using orv::test::FakeCloud;

// Handed to the manager as its clock. These tests run on real time, so planned contacts are
// compared with the current moment and not with fixed instants.
QDateTime now() { return QDateTime::currentDateTimeUtc(); }

// The fake service records a request body as text inside its own JSON, so it takes a second parse.
// Text that is no JSON object gives an empty object, and the lookups on it then fail as plain
// mismatches.
QJsonObject parse(const QJsonValue& text) {
    return QJsonDocument::fromJson(text.toString().toUtf8()).object();
}

// The three fields the registration keeps for a printer. Other fields of a selection are dropped
// before sending, as the first test shows with "extra".
QJsonObject binding(const QString& local, const QString& printer, const QString& identity) {
    return {{"localPrinterId", local}, {"printerId", printer}, {"identity", identity}};
}

// Records what the manager hands to printer support.
class RecordingSupport final : public orv::SupportPart {
public:
    QJsonObject catalog() const override { return {}; }
    std::int64_t generation() const override { return 0; }
    // Completions are answered inside the call, so no test has to wait for printer support.
    void provision(const QJsonObject&, Completion done) override { done(QJsonObject()); }
    Result<QJsonArray> credentialsFor(const QString&) const override { return QJsonArray(); }
    void cancel(const QString&) override {}
    void reset() override { log.append("reset"); }
    void refresh(Completion done) override { done(QJsonObject()); }
    void setGrant(const orv::SupportGrant& grant) override {
        // An entry reads like "grant c1 cloud_... 1 1": customer, credential name, generation and
        // the network flag, which prints as 1 when set. Tests compare the whole text, so the order
        // of the parts matters.
        log.append(QString("grant %1 %2 %3 %4")
                       .arg(grant.customerId, grant.tokenRef)
                       .arg(grant.generation)
                       .arg(grant.networkEnabled));
    }
    void prepare(const orv::SupportGrant&, Completion done) override { done(QJsonObject()); }
    Result<QJsonObject> identity() override { return QJsonObject(); }
    QStringList log;
};

class EnrolmentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The test CA has to be trusted before the service and the fixture's client exist.
        // GoogleTest runs this set-up once for EnrolmentTest and again for ApplyTest, which
        // inherits it; both use the same static pointer, which works because one suite is torn
        // down before the next is set up.
        if (!orv::test::testCaUnavailable().isEmpty()) orv::test::trustTestCaInProcess();
        cloud = new FakeCloud;
    }
    static void TearDownTestSuite() {
        delete cloud;
        cloud = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(cloud->error().isEmpty()) << cloud->error().toStdString();
        // The service is shared by the whole suite, so requests and scripted replies of the
        // previous test are dropped here.
        cloud->reset();
        store = std::make_unique<orv::CloudStore>(scratch.filePath("cloud.sqlite"));
        credentials = std::make_unique<orv::CredentialStore>(
            scratch.filePath("credentials"),
            orv::makeProtectedFileBackend(scratch.filePath("credentials"),
                                          scratch.filePath("credential-key")));
        restart();
    }

    // A new manager over the same stores, as after a restart of the collector.
    void restart() {
        // Destroyed first on purpose: assigning the new manager directly would build it while the
        // old one still existed, and two managers would share the stores for a moment.
        manager.reset();
        manager = std::make_unique<RegistrationManager>(
            *store, *credentials, client,
            [this](const QJsonArray& bindings) -> Result<QJsonObject> {
                // The call is recorded before it may be refused, so the count includes the refused
                // call. Setting refuseAtCall to resolved.size() + 1 therefore refuses the very
                // next call, and + 3 lets two more pass.
                resolved.append(bindings);
                if (refuseAtCall == resolved.size()) {
                    return Error{"printer-changed", "Selected printer connection changed"};
                }
                return QJsonObject();
            },
            &now, [] { return 0.5; }, false);
        manager->setPrinterSupport(&support);
        // The connection goes with the old manager, so it is made anew for the new one. The
        // support log, the resolver calls and this counter carry on across restarts; tests that
        // need a fresh log clear it themselves.
        QObject::connect(manager.get(), &RegistrationManager::authorityChanged,
                         [this] { ++authorityChanges; });
    }

    // Turns an operation that answers through a callback into a plain return value, so that tests
    // read as a sequence of steps. The operation is passed as a pointer to member, which lets
    // login, enroll, resume, recover and cancelPending share this helper.
    Result<QJsonObject> run(void (RegistrationManager::*operation)(const QJsonObject&,
                                                                   RegistrationManager::Completion),
                            const QJsonObject& params = {}) {
        std::optional<Result<QJsonObject>> answer;
        (manager.get()->*operation)(params, [&](Result<QJsonObject> result) {
            // An operation must answer once. A second answer that arrives during the call is
            // reported here instead of silently replacing the first.
            EXPECT_FALSE(answer.has_value()) << "answered twice";
            answer = std::move(result);
        });
        // Without an answer in 15 seconds the test fails here, and the caller gets an error with
        // the code "test", so that it does not read an empty optional.
        EXPECT_TRUE(orv::test::waitUntil([&] { return answer.has_value(); }, 15000));
        return answer.value_or(Error{"test", "no answer"});
    }

    void login() {
        const Result<QJsonObject> signedIn =
            run(&RegistrationManager::login,
                {{"serverUrl", cloud->url().toString()}, {"username", "u"}, {"password", "p"}});
        // An ASSERT needs a function that returns void. On failure it leaves this helper alone;
        // the failure is recorded and the calling test goes on.
        ASSERT_TRUE(signedIn.ok()) << signedIn.error().message.toStdString();
    }

    Result<QJsonObject> enroll(const QJsonArray& bindings) {
        // c1 is the customer the sign-in grants access to; another one is refused before sending.
        return run(&RegistrationManager::enroll, {{"customerId", "c1"}, {"bindings", bindings}});
    }

    QJsonObject state() const { return orv::unwrap(store->state()); }
    QJsonObject pending() const { return orv::unwrap(store->pending()); }
    // Entries of the credential store that can be read; a removed one leaves its marker.
    int storedSecrets() const {
        const QDir root(scratch.filePath("credentials"));
        int count = 0;
        for (const QString& marker : root.entryList({"*.mode"}, QDir::Files)) {
            QFile file(root.filePath(marker));
            // The marker's content, not its presence, tells a readable entry from a removed one.
            // Tests compare the count before and after a step instead of expecting a fixed number.
            if (file.open(QIODevice::ReadOnly) && file.readAll() == "persistent") ++count;
        }
        return count;
    }

    static FakeCloud* cloud;
    // Members are destroyed in reverse order: the manager goes before the support, client and
    // stores it was given, and the stores go before the directory that holds their files.
    QTemporaryDir scratch;
    std::unique_ptr<orv::CloudStore> store;
    std::unique_ptr<orv::CredentialStore> credentials;
    orv::CloudClient client{false};
    RecordingSupport support;
    std::unique_ptr<RegistrationManager> manager;
    QList<QJsonArray> resolved;
    // The resolver call (1 for the first) that refuses; 0 for none.
    qsizetype refuseAtCall = 0;
    int authorityChanges = 0;
};

FakeCloud* EnrolmentTest::cloud = nullptr;

TEST_F(EnrolmentTest, EnrolsAndKeepsTheSecretsOutOfTheState) {
    login();
    // Read before the enrolment, so the request has to carry the id the store had already given
    // out.
    const QString installation = orv::unwrap(store->installationId());
    // The "extra" field is no part of a binding. It must be missing from the request, which is
    // compared as a whole below.
    const Result<QJsonObject> enrolled = enroll({QJsonObject{{"localPrinterId", "p1"},
                                                             {"printerId", "s1"},
                                                             {"identity", "10.0.0.1:161:2c"},
                                                             {"extra", 1}}});
    ASSERT_TRUE(enrolled.ok()) << enrolled.error().message.toStdString();
    // An applied registration answers with an empty object; {"unchanged": true} below marks a
    // selection that needed no request.
    EXPECT_EQ(enrolled.value(), QJsonObject());
    EXPECT_EQ(authorityChanges, 1);

    const QJsonArray sent = cloud->requests("POST /api/collectors/enroll");
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(sent[0]["headers"]["Authorization"].toString().startsWith("Bearer sess-"));
    const QJsonObject body = parse(sent[0]["body"]);
    const QString requestId = body["requestId"].toString();
    // 36 characters is the length of a UUID written with hyphens and without braces: 32 digits and
    // 4 hyphens.
    EXPECT_EQ(requestId.size(), 36);
    EXPECT_EQ(requestId, requestId.toLower());
    // Comparing the whole object also shows that nothing else is sent, such as a previous token on
    // a first enrolment.
    EXPECT_EQ(body,
              (QJsonObject{{"requestId", requestId},
                           {"installationId", installation},
                           {"customerId", "c1"},
                           {"name", "ORV Harborlamp collector"},
                           {"bindings", QJsonArray{binding("p1", "s1", "10.0.0.1:161:2c")}}}));

    const QJsonObject stored = state();
    EXPECT_EQ(stored["enabled"], true);
    EXPECT_EQ(stored["status"], "active");
    EXPECT_EQ(stored["accessState"], "allowed");
    EXPECT_EQ(stored["serverUrl"], cloud->url().toString());
    EXPECT_EQ(stored["customerId"], "c1");
    EXPECT_TRUE(stored["collectorId"].toString().startsWith("col-"));
    // A first registration has generation 1 and a later apply raises it by one. The grant given to
    // printer support carries the same number.
    EXPECT_EQ(stored["generation"], 1);
    EXPECT_EQ(stored["selectionUsername"], "u");
    EXPECT_EQ(stored["selectionCustomerName"], "Acme");
    // The selection gave no name, so the local printer id stands in for it.
    EXPECT_EQ(stored["selectionPrinters"],
              (QJsonArray{QJsonObject{
                  {"localPrinterId", "p1"}, {"name", "p1"}, {"identity", "10.0.0.1:161:2c"}}}));
    EXPECT_EQ(stored["credentialMode"], "persistent");
    EXPECT_EQ(stored["queueId"].toString().size(), 36);
    // These UTC texts have a fixed width and run from the year down to the milliseconds, so
    // comparing them as text compares the times. A plan not later than now means that the first
    // contact is due at once.
    EXPECT_LE(stored["nextSync"].toString(), now().toString(Qt::ISODateWithMs));
    EXPECT_TRUE(stored["lastSync"].isNull());
    EXPECT_TRUE(pending().isEmpty());
    EXPECT_FALSE(manager->state()["pendingSetup"].toBool());
    // Every apply stores the credential under a name of its own.
    EXPECT_EQ(stored["credentialRef"].toString(),
              "cloud_" + QCryptographicHash::hash((stored["queueId"].toString() + ':' +
                                                   stored["keyId"].toString() + ':' + requestId)
                                                      .toUtf8(),
                                                  QCryptographicHash::Sha256)
                             .toHex());

    const Result<QJsonObject> credential = manager->credentials();
    ASSERT_TRUE(credential.ok()) << credential.error().message.toStdString();
    EXPECT_TRUE(credential.value()["token"].toString().startsWith("reg-"));
    // The raw file is searched instead of asking the store, so a token or key written there in
    // plain text is found whatever record it sits in.
    QFile database(scratch.filePath("cloud.sqlite"));
    ASSERT_TRUE(database.open(QIODevice::ReadOnly));
    const QByteArray bytes = database.readAll();
    EXPECT_FALSE(bytes.contains(credential.value()["token"].toString().toUtf8()));
    EXPECT_FALSE(bytes.contains(credential.value()["key"].toString().toUtf8()));
    // The credential is handed over by its stored name, not by its token: generation 1, network
    // on.
    EXPECT_EQ(support.log.last(),
              QString("grant c1 %1 1 1").arg(stored["credentialRef"].toString()));

    // The same selection again sends nothing.
    cloud->reset();
    // This selection has no "extra" field, unlike the first one, and still counts as the same,
    // since the comparison rests on the fields that were kept.
    EXPECT_EQ(enroll({binding("p1", "s1", "10.0.0.1:161:2c")}).value(),
              (QJsonObject{{"unchanged", true}}));
    EXPECT_TRUE(cloud->requests().isEmpty());
    // With the cloud switched off it also switches it back on.
    QJsonObject off = state();
    // The plan is cleared along with the switch, so the checks below show that both are restored.
    off["enabled"] = false;
    off["nextSync"] = QJsonValue::Null;
    ASSERT_TRUE(store->saveState(off).ok());
    EXPECT_EQ(enroll({binding("p1", "s1", "10.0.0.1:161:2c")}).value(),
              (QJsonObject{{"unchanged", true}}));
    EXPECT_EQ(state()["enabled"], true);
    EXPECT_TRUE(state()["nextSync"].isString());
    EXPECT_TRUE(cloud->requests().isEmpty());
    // Still the one change from the enrolment. Switching the same registration back on gives no
    // new authority.
    EXPECT_EQ(authorityChanges, 1);
}

TEST_F(EnrolmentTest, MachineSelectionsTakeTheServersPrinters) {
    login();
    // The first machine brings a name and asks for a new printer; the second does neither, which
    // shows the fallback to the local id as its name.
    const QJsonArray machines{
        QJsonObject{{"localPrinterId", "p1"},
                    {"uniqueId", "p1"},
                    {"create", true},
                    {"identity", "10.0.0.1:161:2c"},
                    {"name", "Front"}},
        QJsonObject{{"localPrinterId", "p2"}, {"uniqueId", "p2"}, {"identity", "10.0.0.2:161:1"}}};
    const QJsonObject params{{"customerId", "c1"}, {"machines", machines}, {"selectLocal", true}};
    const Result<QJsonObject> enrolled = run(&RegistrationManager::enroll, params);
    ASSERT_TRUE(enrolled.ok()) << enrolled.error().message.toStdString();
    const QJsonObject body = parse(cloud->requests("POST /api/collectors/enroll").at(0)["body"]);
    // A machine selection takes the place of the bindings in the request, because the server's
    // printer ids are not known until the reply.
    EXPECT_FALSE(body.contains("bindings"));
    EXPECT_EQ(body["machines"], machines);
    EXPECT_EQ(body["selectLocal"], true);
    // The ids sp1 and sp2 appear nowhere in the request. They come from the reply and are joined
    // to the local id and identity of the machine they belong to.
    EXPECT_EQ(state()["bindings"], (QJsonArray{binding("p1", "sp1", "10.0.0.1:161:2c"),
                                               binding("p2", "sp2", "10.0.0.2:161:1")}));
    EXPECT_EQ(state()["selectionPrinters"][0]["name"], "Front");
    EXPECT_EQ(state()["selectionPrinters"][1]["name"], "p2");

    // The server's printer ids do not make the same machines another selection.
    cloud->reset();
    // The stored bindings now hold sp1 and sp2 while the parameters name no server printer, so the
    // match has to rest on what the machines themselves say.
    EXPECT_EQ(run(&RegistrationManager::enroll, params).value(),
              (QJsonObject{{"unchanged", true}}));
    EXPECT_TRUE(cloud->requests().isEmpty());
}

TEST_F(EnrolmentTest, RefusesSelectionsBeforeSendingAnything) {
    // Without a session even a well-formed selection is refused, before its contents matter.
    EXPECT_EQ(enroll({binding("p1", "s1", "h:161:2c")}).error(),
              (Error{"authentication-required", "Authenticate again before selecting printers"}));
    login();
    // The manager's own checks refuse these rows after the sign-in. An empty list and a missing
    // one have different messages: an empty list is a selection in its own right and is accepted
    // once a collector is registered, as the re-enrolment test shows.
    const struct {
        const char* name;
        QJsonObject params;
        Error error;
    } cases[] = {
        {"another customer",
         {{"customerId", "c2"}, {"bindings", QJsonArray()}},
         {"access-denied", "Customer access denied"}},
        {"nothing selected",
         {{"customerId", "c1"}, {"bindings", QJsonArray()}},
         {"invalid-bindings", "Select printers before enrollment"}},
        {"no selection",
         {{"customerId", "c1"}},
         {"invalid-bindings", "Select distinct local and server printers"}},
        {"one server printer twice",
         {{"customerId", "c1"},
          {"bindings", QJsonArray{binding("p1", "s1", "a:1:2c"), binding("p2", "s1", "b:1:2c")}}},
         {"invalid-bindings", "Select distinct local and server printers"}},
        {"a machine without its id",
         {{"customerId", "c1"},
          {"machines", QJsonArray{QJsonObject{{"localPrinterId", "p1"}, {"identity", "a:1:2c"}}}}},
         {"invalid-bindings", "Select distinct local and server printers"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(&RegistrationManager::enroll, c.params).error(), c.error);
    }
    // A valid selection passes those checks and reaches the resolver, whose next call refuses.
    // Counting from the current size keeps this independent of how many calls the rows above made.
    refuseAtCall = resolved.size() + 1;
    EXPECT_EQ(enroll({binding("p1", "s1", "a:1:2c")}).error().code, "printer-changed");
    EXPECT_TRUE(cloud->requests("POST /api/collectors/enroll").isEmpty());
    // The refusals came before the setup was recorded, so nothing is left that would block the
    // next enrolment.
    EXPECT_TRUE(pending().isEmpty());
}

TEST_F(EnrolmentTest, AnUntrustedReplyLeavesAPendingSetupToResume) {
    login();
    // The key decodes to 31 bytes where the manager requires 32, so an otherwise fitting reply is
    // refused. The final 1 limits the script to one request, and the resume below gets the
    // service's own reply.
    cloud->script("POST /api/collectors/enroll",
                  {{"json", QJsonObject{{"collectorId", "col1"},
                                        {"serverId", "srv"},
                                        {"customerId", "c1"},
                                        {"keyId", "k1"},
                                        {"token", "reg-x"},
                                        {"key", QString(QByteArray(31, 'k').toBase64())},
                                        {"status", "active"},
                                        {"bindings", QJsonArray{binding("p1", "s1", "a:1:2c")}}}}},
                  1);
    EXPECT_EQ(enroll({binding("p1", "s1", "a:1:2c")}).error(),
              (Error{"invalid-registration",
                     "Invalid collector registration response. Authenticate again."}));
    EXPECT_EQ(authorityChanges, 0);
    // Kept for the comparison after the restart: the resumed request has to carry this very id.
    const QString requestId = pending()["input"].toObject()["requestId"].toString();
    EXPECT_EQ(manager->state()["pendingSetup"], true);
    EXPECT_EQ(manager->state()["setupServerUrl"], cloud->url().toString());
    // Even the same selection is refused while a record waits. Going on is left to resume() and
    // cancelPending().
    EXPECT_EQ(enroll({binding("p1", "s1", "a:1:2c")}).error(),
              (Error{"pending-setup", "Retry pending setup before changing selection"}));
    EXPECT_EQ(run(&RegistrationManager::recover).error(),
              (Error{"pending-setup", "Retry pending setup first"}));
    // Still the one request of the first attempt: both refusals above were made without asking the
    // server.
    EXPECT_EQ(cloud->requests("POST /api/collectors/enroll").size(), 1);

    // The record outlives the collector; the remembered session comes back with it.
    restart();
    ASSERT_TRUE(manager->initialize().ok());
    ASSERT_TRUE(manager->isAuthenticated());
    // The start-up's session check holds the client for a moment.
    ASSERT_TRUE(orv::test::waitUntil(
        [] { return cloud->requests("GET /api/collector-session").size() == 1; }));
    // The condition is never true, so this waits out the full 300 ms. The request having arrived
    // at the service does not yet mean that its answer has reached the client.
    orv::test::waitUntil([] { return false; }, 300);
    const Result<QJsonObject> resumed = run(&RegistrationManager::resume);
    ASSERT_TRUE(resumed.ok()) << resumed.error().message.toStdString();
    EXPECT_EQ(resumed.value(), QJsonObject());
    const QJsonArray sent = cloud->requests("POST /api/collectors/enroll");
    ASSERT_EQ(sent.size(), 2);
    // The bodies are compared as text: the resume repeats the recorded request unchanged, so the
    // server can recognise it as the same operation and not a second enrolment.
    EXPECT_EQ(sent[1]["body"], sent[0]["body"]);
    EXPECT_EQ(parse(sent[1]["body"])["requestId"], requestId);
    EXPECT_TRUE(pending().isEmpty());
    EXPECT_EQ(run(&RegistrationManager::resume).error(), (Error{"no-pending", "No pending setup"}));
}

TEST_F(EnrolmentTest, ReEnrollingSendsThePreviousTokenButNeverStoresIt) {
    login();
    ASSERT_TRUE(enroll({binding("p1", "s1", "a:1:2c")}).ok());
    const QJsonObject first = state();
    // Read now, because after the next apply the manager gives out the new token instead.
    const QString firstToken = manager->credentials().value()["token"].toString();
    const int secrets = storedSecrets();

    // An empty selection re-enrols the collector without printers.
    cloud->script("POST /api/collectors/enroll", {{"status", 503}}, 1);
    // A 503 leaves the setup pending, so the record that was stored and the body that was sent can
    // be compared side by side.
    EXPECT_EQ(enroll({}).error().code, "http-503");
    const QJsonObject record = pending();
    EXPECT_EQ(record["input"].toObject()["replacesCollectorId"], first["collectorId"]);
    // The record lies in the database, which must not hold secrets. The previous token is added
    // when the request is sent, so it appears in the body but not here.
    EXPECT_FALSE(record["input"].toObject().contains("previousToken"));
    // Index 1, as index 0 is the first enrolment of this test.
    const QJsonObject refused = parse(cloud->requests("POST /api/collectors/enroll").at(1)["body"]);
    EXPECT_EQ(refused["previousToken"], firstToken);

    // The server names the same collector: its queue and last contact stay.
    QJsonObject kept = first;
    // A time the manager would not produce itself, so that it is plain whether the apply kept or
    // cleared it.
    kept["lastSync"] = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(store->saveState(kept).ok());
    // The same collector and server with a new key id, token and key. Its bindings are empty like
    // the selection on record, without which the reply would be refused.
    cloud->script("POST /api/collectors/enroll",
                  {{"json", QJsonObject{{"collectorId", first["collectorId"]},
                                        {"serverId", first["serverId"]},
                                        {"customerId", "c1"},
                                        {"keyId", "k2"},
                                        {"token", "reg-2"},
                                        {"key", QString(QByteArray(32, 'k').toBase64())},
                                        {"status", "active"},
                                        {"bindings", QJsonArray()}}}},
                  1);
    ASSERT_TRUE(run(&RegistrationManager::resume).ok());
    const QJsonObject second = state();
    EXPECT_EQ(second["queueId"], first["queueId"]);
    EXPECT_EQ(second["lastSync"], "2026-01-01T00:00:00.000Z");
    // Kept queue or not, the generation rises from 1 to 2.
    EXPECT_EQ(second["generation"], 2);
    EXPECT_EQ(second["bindings"], QJsonArray());
    EXPECT_NE(second["credentialRef"], first["credentialRef"]);
    EXPECT_EQ(manager->credentials().value()["token"], "reg-2");
    // The previous credential went with the commit.
    EXPECT_FALSE(credentials->read(first["credentialRef"].toString()).ok());
    // One credential was added and one removed, so the count is back where it started.
    EXPECT_EQ(storedSecrets(), secrets);
}

TEST_F(EnrolmentTest, AConflictBecomesARecoveryOnlyWithoutAReceipt) {
    login();
    // After a 409 the manager asks the server about the recorded operation. With no receipt and a
    // collector named, it sends a recovery for that collector; with a receipt, or without a
    // collector, the 409 stands. In the last row the recovery is sent and fails in turn, which
    // shows in the different message.
    const struct {
        const char* name;
        QJsonObject status;    // the operation status reply; empty: the service's own
        QJsonObject recovery;  // the recovery's reply; empty: the service's own
        Error error;           // empty code: applied
    } cases[] = {
        {"no receipt",
         {{"json", QJsonObject{{"receiptAvailable", false}, {"collectorId", "col9"}}}},
         {{"json", QJsonObject{{"collectorId", "col9"},
                               {"serverId", "srv"},
                               {"customerId", "c1"},
                               {"keyId", "k9"},
                               {"token", "reg-9"},
                               {"key", QString(QByteArray(32, 'k').toBase64())},
                               {"status", "active"},
                               {"bindings", QJsonArray{binding("p1", "s1", "a:1:2c")}}}}},
         {}},
        {"receipt kept",
         {{"json", QJsonObject{{"receiptAvailable", true}, {"collectorId", "col9"}}}},
         {},
         {"http-409", "Pending setup requires fresh authentication"}},
        {"no collector",
         {{"json", QJsonObject{{"receiptAvailable", false}}}},
         {},
         {"http-409", "Pending setup requires fresh authentication"}},
        {"the recovery conflicts too",
         {{"json", QJsonObject{{"receiptAvailable", false}, {"collectorId", "col9"}}}},
         {{"status", 409}},
         {"http-409", "Cloud request failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the requests and scripts of the previous row, so the request counts below start
        // from zero.
        cloud->reset();
        login();
        // An id outside the unreserved characters travels encoded.
        const QString requestId = "r 1/é";
        // Written straight into the store, because enroll() makes its own request id and could not
        // produce this one.
        ASSERT_TRUE(
            store
                ->savePending({{"kind", "enroll"},
                               {"url", cloud->url().toString()},
                               {"customerId", "c1"},
                               {"bindings", QJsonArray{binding("p1", "s1", "a:1:2c")}},
                               {"input", QJsonObject{{"requestId", requestId},
                                                     {"customerId", "c1"},
                                                     {"bindings",
                                                      QJsonArray{binding("p1", "s1", "a:1:2c")}}}}})
                .ok());
        cloud->script("POST /api/collectors/enroll", {{"status", 409}}, 1);
        // The id in UTF-8 with percent encoding: the space is %20, the slash %2F and é the two
        // bytes C3 A9. A bare slash would split the id into two path segments.
        const QString statusPath = "GET /api/collectors/operations/r%201%2F%C3%A9";
        // An empty reply in the table means that nothing is scripted, which leaves the request to
        // the service's own answer.
        if (!c.status.isEmpty()) cloud->script(statusPath, c.status, 1);
        if (!c.recovery.isEmpty()) cloud->script("POST /api/collectors/recover", c.recovery, 1);

        const Result<QJsonObject> resumed = run(&RegistrationManager::resume);
        const QJsonArray asked = cloud->requests(statusPath);
        ASSERT_EQ(asked.size(), 1);
        EXPECT_TRUE(asked[0]["headers"]["Authorization"].toString().startsWith("Bearer sess-"));
        const QJsonArray recoveries = cloud->requests("POST /api/collectors/recover");
        if (c.error.code.isEmpty()) {
            ASSERT_TRUE(resumed.ok()) << resumed.error().message.toStdString();
            ASSERT_EQ(recoveries.size(), 1);
            const QJsonObject body = parse(recoveries[0]["body"]);
            // The recovery is an operation of its own and takes a new request id. Its three fields
            // are that id, the installation and the collector; the printers are not sent again.
            EXPECT_NE(body["requestId"], requestId);
            EXPECT_EQ(body["collectorId"], "col9");
            EXPECT_EQ(body.size(), 3);
            EXPECT_EQ(state()["collectorId"], "col9");
            EXPECT_TRUE(pending().isEmpty());
        } else {
            EXPECT_EQ(resumed.error().code, c.error.code);
            EXPECT_EQ(resumed.error().message, c.error.message);
            // The rows that script no recovery must not send one either; the last row sends one
            // and gets its 409.
            EXPECT_EQ(recoveries.size(), c.recovery.isEmpty() ? 0 : 1);
            // A refused resume keeps the record, so the setup can be tried again later.
            EXPECT_FALSE(pending().isEmpty());
        }
        (void)store->clearPending(pending()["input"].toObject()["requestId"].toString());
    }
}

TEST_F(EnrolmentTest, ASignInRefusedOnSendingKeepsTheRecord) {
    login();
    cloud->script("POST /api/collectors/enroll", {{"status", 401}}, 1);
    EXPECT_EQ(enroll({binding("p1", "s1", "a:1:2c")}).error().code, "http-401");
    // The 401 ends the session but not the setup. The resume that follows is turned down for want
    // of a session, with a code that differs from the server's refusal.
    EXPECT_FALSE(manager->isAuthenticated());
    EXPECT_FALSE(pending().isEmpty());
    EXPECT_EQ(run(&RegistrationManager::resume).error().code, "authentication-required");
    login();
    // The scripted 401 was good for one request, so after a new sign-in the same record goes
    // through.
    EXPECT_TRUE(run(&RegistrationManager::resume).ok());
}

TEST_F(EnrolmentTest, RecoversTheRecordedCollector) {
    login();
    EXPECT_EQ(run(&RegistrationManager::recover).error().code, "access-denied")
        << "no customer recorded";
    ASSERT_TRUE(enroll({binding("p1", "s1", "a:1:2c")}).ok());
    const QJsonObject enrolled = state();
    const Result<QJsonObject> recovered = run(&RegistrationManager::recover);
    ASSERT_TRUE(recovered.ok()) << recovered.error().message.toStdString();
    const QJsonObject body = parse(cloud->requests("POST /api/collectors/recover").at(0)["body"]);
    // The collector comes from the stored state; the caller passes no parameters at all.
    EXPECT_EQ(body["collectorId"], enrolled["collectorId"]);
    EXPECT_EQ(body["installationId"], orv::unwrap(store->installationId()));
    EXPECT_EQ(body.size(), 3);
    // The recovered collector is the recorded one, so its queue continues while the generation
    // goes from 1 to 2.
    EXPECT_EQ(state()["queueId"], enrolled["queueId"]);
    EXPECT_EQ(state()["generation"], 2);

    QJsonObject elsewhere = state();
    // The session belongs to the fake service while the state now names another server, and a
    // registration can be recovered at its own server alone.
    elsewhere["serverUrl"] = "https://other.example";
    ASSERT_TRUE(store->saveState(elsewhere).ok());
    EXPECT_EQ(run(&RegistrationManager::recover).error(),
              (Error{"wrong-server", "Sign in to the existing server to recover"}));
}

TEST_F(EnrolmentTest, CancelsThePendingSetupOnceTheServerConfirms) {
    login();
    // Signed in, with nothing to cancel: the record is looked at first.
    EXPECT_EQ(run(&RegistrationManager::cancelPending).error(),
              (Error{"wrong-server", "Sign in to cancel pending setup"}));

    cloud->script("POST /api/collectors/enroll", {{"status", 500}}, 1);
    EXPECT_EQ(enroll({binding("p1", "s1", "a:1:2c")}).error().code, "http-500");
    const QString requestId = pending()["input"].toObject()["requestId"].toString();
    const QString cancelPath = "POST /api/collectors/operations/" + requestId + "/cancel";
    // The request succeeds but its answer says false. That is no confirmation, so the record stays
    // and the cancellation can be asked for again.
    cloud->script(cancelPath, {{"json", QJsonObject{{"cancelled", false}}}}, 1);
    EXPECT_EQ(run(&RegistrationManager::cancelPending).error(),
              (Error{"invalid-response", "Invalid cancellation response"}));
    EXPECT_FALSE(pending().isEmpty());

    // The script is used up, and the service's own answer confirms the cancellation.
    EXPECT_EQ(run(&RegistrationManager::cancelPending).value(), QJsonObject());
    const QJsonArray cancels = cloud->requests(cancelPath);
    ASSERT_EQ(cancels.size(), 2);
    // The path names the operation, so the body is an empty object.
    EXPECT_EQ(cancels[1]["body"], "{}");
    EXPECT_TRUE(pending().isEmpty());
    EXPECT_TRUE(manager->isAuthenticated()) << "a remembered session stays";
    EXPECT_EQ(manager->state()["pendingSetup"], false);
}

TEST_F(EnrolmentTest, SessionsTheServerDoesNotLetItKeepEndWithTheSetup) {
    // Scripts the sign-in reply to choose its two flags. With (true, false) the session survives a
    // failed enrolment and ends with the cancellation; with (false, false) it ends as soon as the
    // registration is applied.
    const auto loginAs = [&](bool selection, bool remembered) {
        cloud->script(
            "POST /api/login",
            {{"json",
              QJsonObject{{"token", "sess-once"},
                          {"expiresAt", now().addSecs(3600).toString(Qt::ISODateWithMs)},
                          {"customers", QJsonArray{QJsonObject{{"id", "c1"}, {"name", "Acme"}}}},
                          {"selectionSession", selection},
                          {"rememberedSession", remembered}}}},
            1);
        login();
    };
    // The fake service no longer knows the scripted token: the registration is scripted too.
    cloud->script("POST /api/collectors/enroll", {{"status", 500}}, 1);
    loginAs(true, false);
    EXPECT_EQ(enroll({binding("p1", "s1", "a:1:2c")}).error().code, "http-500");
    const QString requestId = pending()["input"].toObject()["requestId"].toString();
    // Scripted because the service did not issue this session's token itself.
    cloud->script("POST /api/collectors/operations/" + requestId + "/cancel",
                  {{"json", QJsonObject{{"cancelled", true}}}}, 1);
    EXPECT_EQ(run(&RegistrationManager::cancelPending).value(), QJsonObject());
    EXPECT_FALSE(manager->isAuthenticated()) << "a session not remembered ends with the cancel";

    loginAs(false, false);
    cloud->script("POST /api/collectors/enroll",
                  {{"json", QJsonObject{{"collectorId", "col1"},
                                        {"serverId", "srv"},
                                        {"customerId", "c1"},
                                        {"keyId", "k1"},
                                        {"token", "reg-1"},
                                        {"key", QString(QByteArray(32, 'k').toBase64())},
                                        {"status", "active"},
                                        {"bindings", QJsonArray{binding("p1", "s1", "a:1:2c")}}}}},
                  1);
    ASSERT_TRUE(enroll({binding("p1", "s1", "a:1:2c")}).ok());
    EXPECT_FALSE(manager->isAuthenticated()) << "a session for one setup ends with the apply";
    // The user name was taken over at the apply, so it is still known once the session is gone.
    EXPECT_EQ(state()["selectionUsername"], "u");
}

// The apply itself, with a pending setup stored as enrolment leaves it.
class ApplyTest : public EnrolmentTest {
protected:
    void SetUp() override {
        EnrolmentTest::SetUp();
        // A real enrolment comes first, so the tests have a live registration with its credential
        // to protect or replace. The record and reply prepared after it fit each other and that
        // registration: same collector, server and binding, but a new key id, token and key. A
        // test then alters the one part it is about.
        login();
        ASSERT_TRUE(enroll({binding("p1", "s1", "a:1:2c")}).ok());
        enrolled = state();
        record = {{"kind", "enroll"},
                  {"url", cloud->url().toString()},
                  {"customerId", "c1"},
                  {"bindings", QJsonArray{binding("p1", "s1", "a:1:2c")}},
                  {"input", QJsonObject{{"requestId", "r2"}}}};
        // The record must be in the store as well: an apply whose request id differs from the
        // stored one is refused as stale.
        ASSERT_TRUE(store->savePending(record).ok());
        reply = {{"collectorId", enrolled["collectorId"]},
                 {"serverId", enrolled["serverId"]},
                 {"customerId", "c1"},
                 {"keyId", "k2"},
                 {"token", "reg-2"},
                 {"key", QString(QByteArray(32, 'k').toBase64())},
                 {"status", "active"},
                 {"bindings", QJsonArray{binding("p1", "s1", "a:1:2c")}}};
    }

    // Nothing waits here, since applyRegistration() is expected to answer before it returns. If it
    // did not, the "test" error would come back.
    Result<QJsonObject> apply(const QJsonObject& pendingRecord, const QJsonObject& answer) {
        std::optional<Result<QJsonObject>> result;
        manager->applyRegistration(pendingRecord, answer, [&](Result<QJsonObject> outcome) {
            result = std::move(outcome);
        });
        return result.value_or(Error{"test", "no answer"});
    }

    QJsonObject enrolled, record, reply;
};

TEST_F(ApplyTest, RefusedRepliesChangeNothing) {
    // Keys of 31, 32 and 33 bytes all encode to 44 characters, so the length of the text cannot
    // tell them apart; the decoded size has to be checked. For 32 bytes the text is 43 characters
    // and one "=", so left(43) drops just the padding.
    const QString key32 = QString(QByteArray(32, 'k').toBase64());
    const Error untrusted{"invalid-registration",
                          "Invalid collector registration response. Authenticate again."};
    // The "another spelling" row replaces the last character before the padding, "s", with "t".
    // They differ only in the two bits that carry no data, so a lenient decoder gets the same 32
    // bytes from both. Refusing it leaves one accepted text for a key.
    const struct {
        const char* name;
        QJsonObject changes;  // to the reply
        QString requestId;    // of the record applied; empty: the stored one
        Error error;
    } cases[] = {
        {"31-byte key", {{"key", QString(QByteArray(31, 'k').toBase64())}}, {}, untrusted},
        {"33-byte key", {{"key", QString(QByteArray(33, 'k').toBase64())}}, {}, untrusted},
        {"key without padding", {{"key", key32.left(43)}}, {}, untrusted},
        {"key with a character a lenient decoder skips",
         {{"key", key32.left(20) + "*" + key32.mid(20)}},
         {},
         untrusted},
        {"key of another spelling", {{"key", key32.left(42) + "t="}}, {}, untrusted},
        {"a binding missing", {{"bindings", QJsonArray()}}, {}, untrusted},
        {"a binding re-identified",
         {{"bindings", QJsonArray{binding("p1", "s1", "a:2:2c")}}},
         {},
         untrusted},
        {"another server printer",
         {{"bindings", QJsonArray{binding("p1", "s9", "a:1:2c")}}},
         {},
         untrusted},
        {"not active", {{"status", "suspended"}}, {}, untrusted},
        {"another customer", {{"customerId", "c2"}}, {}, untrusted},
        {"token too long", {{"token", QString(4097, 't')}}, {}, untrusted},
        {"another server",
         {{"serverId", "srv-other"}},
         {},
         {"server-identity", "Cloud server identity changed"}},
        {"stale record", {}, "r-other", {"stale-operation", "Pending setup changed"}},
    };
    const int secrets = storedSecrets();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject answer = reply;
        // Lays the row's fields over the fitting reply, so that the refusal can be put down to
        // them.
        for (auto it = c.changes.begin(); it != c.changes.end(); ++it) answer[it.key()] = *it;
        QJsonObject applied = record;
        // The store keeps the record with "r2"; the copy passed in has another id, as if the setup
        // had been replaced in the meantime.
        if (!c.requestId.isEmpty()) applied["input"] = QJsonObject{{"requestId", c.requestId}};
        EXPECT_EQ(apply(applied, answer).error(), c.error);
        EXPECT_EQ(state(), enrolled);
        // The record stays as it was, so a refused reply does not cost the chance to resume.
        EXPECT_EQ(pending(), record);
        EXPECT_EQ(storedSecrets(), secrets);
        // The live credential still reads, and the unchanged count above shows that no secret of
        // the refused reply was left behind.
        EXPECT_TRUE(manager->credentials().ok());
    }
    // The one change comes from the enrolment in the set-up; the refused replies add none.
    EXPECT_EQ(authorityChanges, 1);
}

TEST_F(ApplyTest, ARefusalAtTheLastCheckLeavesTheLiveCredential) {
    const int secrets = storedSecrets();
    const QJsonObject live = orv::unwrap(manager->credentials());
    // Pending bindings, returned bindings, then the final check.
    refuseAtCall = resolved.size() + 3;
    EXPECT_EQ(apply(record, reply).error().code, "printer-changed");
    // The apply made three resolver calls and stopped at the one that refused.
    EXPECT_EQ(resolved.size(), refuseAtCall);
    EXPECT_EQ(state(), enrolled);
    EXPECT_EQ(pending(), record);
    // A credential stored on the way to the last check must be gone again, while the live one
    // reads the same as before.
    EXPECT_EQ(storedSecrets(), secrets);
    EXPECT_EQ(orv::unwrap(manager->credentials()), live);
}

TEST_F(ApplyTest, AnotherCollectorStartsAFreshQueue) {
    // A collector with some history: two times and a failure count, so that clearing them can be
    // seen.
    QJsonObject uploaded = enrolled;
    uploaded["lastSync"] = "2026-01-01T00:00:00.000Z";
    uploaded["lastUpload"] = "2026-01-01T00:00:00.000Z";
    uploaded["failures"] = 3;
    ASSERT_TRUE(store->saveState(uploaded).ok());
    QJsonObject answer = reply;
    // The new collector id is the one difference from the fitting reply, so it alone causes the
    // fresh queue.
    answer["collectorId"] = "col-new";
    support.log.clear();
    ASSERT_TRUE(apply(record, answer).ok());
    const QJsonObject applied = state();
    EXPECT_NE(applied["queueId"], enrolled["queueId"]);
    EXPECT_TRUE(applied["lastSync"].isNull());
    EXPECT_TRUE(applied["lastUpload"].isNull());
    EXPECT_EQ(applied["failures"], 0);
    // The generation is not part of the queue's history: it goes on from 1 to 2 instead of
    // starting over.
    EXPECT_EQ(applied["generation"], 2);
    EXPECT_TRUE(applied["nextSync"].toString() <= now().toString(Qt::ISODateWithMs));
    // The log was cleared just before the apply, so this whole-list comparison shows a single
    // hand-over, with generation 2 and no reset in between.
    EXPECT_EQ(support.log,
              QStringList{QString("grant c1 %1 2 1").arg(applied["credentialRef"].toString())});
}

TEST_F(ApplyTest, AStartWithoutTheCredentialAsksForReauthentication) {
    support.log.clear();
    restart();
    ASSERT_TRUE(manager->initialize().ok());
    // Starting with a sound registration writes nothing new to the state, and support gets the
    // grant of the same generation again.
    EXPECT_EQ(state(), enrolled);
    EXPECT_EQ(support.log.last(),
              QString("grant c1 %1 1 1").arg(enrolled["credentialRef"].toString()));

    // Removed behind the manager's back: the state still names a credential that can no longer be
    // read, which the next start has to notice.
    ASSERT_TRUE(credentials->remove(enrolled["credentialRef"].toString()).ok());
    restart();
    const Result<QJsonObject> started = manager->initialize();
    // The start succeeds even so. The missing credential is reported through the state, so the
    // collector can run and ask for a new sign-in.
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(started.value()["accessState"], "reauth-required");
    EXPECT_EQ(started.value()["credentialMode"], "unavailable");
    EXPECT_EQ(started.value()["error"],
              "Cloud credentials unavailable. Authenticate again to recover.");
    // No retry is planned, as the remedy is to authenticate again and not to wait.
    EXPECT_TRUE(started.value()["retryAt"].isNull());
    // Without a credential there is nothing to grant, so support is reset instead.
    EXPECT_EQ(support.log.last(), "reset");
}

}  // namespace
