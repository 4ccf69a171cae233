// The cloud methods over the real registration manager and cloud client, against the fake cloud
// service: events after each forwarded call, the cloud.state members the service adds, and
// replies of calls the service's destruction cuts short.
#include <gtest/gtest.h>

#include <optional>

#include <QJsonDocument>

#include "service/cloud_connection.h"
#include "service/collector_service.h"
#include "service/tests/recording_cloud.h"
#include "service/tests/service_fixture.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/wait.h"

namespace orv::test {
namespace {

// Also the answer when a call carries no generation at all, as several tests below rely on.
const Error kStale{"stale-generation",
                   "Cloud connection changed. Refresh settings before retrying."};

class ServiceCloudTest : public ::testing::Test, public ServiceFixture {
protected:
    // Runs once before the first test of the suite. If the support code reports the test CA as
    // unavailable, it is trusted within this process instead.
    static void SetUpTestSuite() {
        if (!testCaUnavailable().isEmpty()) trustTestCaInProcess();
    }
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test goes on against a fake
        // that did not start.
        ASSERT_TRUE(fake.error().isEmpty()) << fake.error().toStdString();
        // No recording parts are passed, so the service builds its own cloud side, and its
        // requests reach the fake through the URL given at sign-in.
        service = makeService(nullptr, &recorder);
        ASSERT_TRUE(service->initialize().ok());
        client();
    }
    // The slash added to the URL is deliberate: after sign-in the state has to report the address
    // without it.
    QJsonObject login() const {
        return {{"generation", 0},
                {"serverUrl", fake.url().toString() + "/"},
                {"username", "u"},
                {"password", "p"}};
    }
    // The names of the cloud and access events received, in order.
    QStringList cloudEvents() const {
        QStringList names;
        for (int i = 0; i < events("cloud.changed").size(); ++i) names << "cloud.changed";
        for (int i = 0; i < events("access.changed").size(); ++i) names << "access.changed";
        return names;
    }

    void saveCloudState(const QJsonObject& changes) {
        // The stored state is read first and the changes are laid over it, so members a test does
        // not name keep their values when the whole state is saved.
        QJsonObject state = unwrap(cloud->state());
        for (auto it = changes.begin(); it != changes.end(); ++it) state[it.key()] = it.value();
        ASSERT_TRUE(cloud->saveState(state).ok());
    }

    // Declared before the service, so the service is destroyed first and the fake is still there
    // while it shuts down.
    FakeCloud fake;
    std::unique_ptr<CollectorService> service;
};

TEST_F(ServiceCloudTest, SignsInThroughTheLocalMethods) {
    const Result<QJsonObject> signedIn = call("cloud.login", login());
    ASSERT_TRUE(signedIn.ok()) << signedIn.error().message.toStdString();
    EXPECT_EQ(signedIn.value()["customers"].toArray().size(), 1);
    // Events reach the client on their own, apart from the reply, so the test waits for the access
    // event. The cloud event is counted straight after, which requires it to have arrived by then.
    ASSERT_TRUE(waitUntil([&] { return events("access.changed").size() == 1; }));
    EXPECT_EQ(events("cloud.changed").size(), 1);

    const Result<QJsonObject> state = call("cloud.state");
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state.value()["authenticated"], true);
    EXPECT_EQ(state.value()["authenticatedServerUrl"], fake.url().toString());
    EXPECT_EQ(state.value()["authenticatedUsername"], "u");
    EXPECT_EQ(state.value()["generation"], 0);
    EXPECT_EQ(state.value()["syncing"], false);
    EXPECT_FALSE(state.value()["installationId"].toString().isEmpty());
    EXPECT_EQ(state.value()["pending"], 0);

    // A refused refresh announces only the access change.
    fake.script("GET /api/collector-session", {{"status", 500}}, 1);
    // The error code is built from the HTTP status of the cloud's answer, here 500.
    EXPECT_EQ(call("cloud.refreshCustomers", {{"generation", 0}}).error().code, "http-500");
    ASSERT_TRUE(waitUntil([&] { return events("access.changed").size() == 2; }));
    EXPECT_EQ(events("cloud.changed").size(), 1);

    // A refused sign-in still announces both.
    EXPECT_EQ(
        call("cloud.login", {{"generation", 0}, {"serverUrl", "http://localhost"}}).error().code,
        "invalid-server-url");
    ASSERT_TRUE(waitUntil([&] { return events("access.changed").size() == 3; }));
    EXPECT_EQ(events("cloud.changed").size(), 2);
    // The refused sign-in also ended the session that was open before it.
    EXPECT_EQ(call("cloud.state").value()["authenticated"], false);

    // The generation is left out, and the call is refused as stale even though it names a usable
    // server.
    EXPECT_EQ(call("cloud.login", {{"serverUrl", fake.url().toString()}}).error().code,
              "stale-generation");
}

TEST_F(ServiceCloudTest, SignsOutThroughTheLocalMethods) {
    ASSERT_TRUE(call("cloud.login", login()).ok());
    ASSERT_TRUE(waitUntil([&] { return events("access.changed").size() == 1; }));
    const Result<QJsonObject> signedOut = call("cloud.logout", {{"generation", 0}});
    ASSERT_TRUE(signedOut.ok()) << signedOut.error().message.toStdString();
    // The reply reports the local sign-out; the request to the cloud is waited for separately
    // further down.
    EXPECT_EQ(signedOut.value(), QJsonObject({{"loggedOut", true}}));
    // Once from the access change, once for the call.
    ASSERT_TRUE(waitUntil([&] { return events("access.changed").size() == 3; }));
    // One from signing in and one from signing out. The access events come to three because
    // signing out raises two of them.
    EXPECT_EQ(events("cloud.changed").size(), 2);

    const QJsonObject state = call("cloud.state").value();
    EXPECT_EQ(state["authenticated"], false);
    EXPECT_EQ(state["enabled"], false);
    EXPECT_TRUE(state["nextSync"].isNull());
    // The local reply does not show that the cloud has received the request yet, so the test waits
    // for it to turn up. It has to carry the token of the session that was just ended.
    ASSERT_TRUE(
        waitUntil([&] { return fake.requests("POST /api/collector-session/logout").size() == 1; }));
    const QJsonObject sent = fake.requests("POST /api/collector-session/logout")[0].toObject();
    EXPECT_TRUE(sent["headers"]["Authorization"].toString().startsWith("Bearer sess-"));
    EXPECT_EQ(sent["body"], "{}");
}

TEST_F(ServiceCloudTest, ConfiguresTheCloudSwitch) {
    // One valid schedule is shared by the cases, so where it appears in a refusal the cause lies
    // in another member.
    const QJsonObject morning{{"start", "09:00"}, {"end", "10:00"}, {"timezone", "UTC"}};
    const struct {
        const char* name;
        QJsonObject params;
        Error error;
    } refusals[] = {
        {"switch as text",
         {{"generation", 0}, {"enabled", "true"}, {"schedule", morning}},
         {"invalid-input", "Invalid cloud option"}},
        {"schedule not an object",
         {{"generation", 0}, {"enabled", false}, {"schedule", "09:00"}},
         {"invalid-schedule", "Choose a start time before the end time"}},
        {"switched on unregistered",
         {{"generation", 0}, {"enabled", true}, {"schedule", morning}},
         {"credentials-unavailable", "Cloud credentials unavailable"}},
        {"stale", {{"enabled", false}, {"schedule", morning}}, kStale},
    };
    // Taken before the refusals and compared after them, to show that a refused call writes
    // nothing to the stored state. No event may come from one either.
    const QJsonObject before = unwrap(cloud->state());
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        EXPECT_EQ(call("cloud.configure", refusal.params).error(), refusal.error);
    }
    EXPECT_EQ(unwrap(cloud->state()), before);
    EXPECT_TRUE(events("cloud.changed").isEmpty());

    // The switch can be left off without a registration; only turning it on asks for cloud
    // credentials, as the third refusal shows.
    const Result<QJsonObject> reply =
        call("cloud.configure", {{"generation", 0}, {"enabled", false}, {"schedule", morning}});
    ASSERT_TRUE(reply.ok()) << reply.error().code.toStdString();
    EXPECT_EQ(reply.value()["schedule"], morning);
    EXPECT_EQ(reply.value()["enabled"], false);
    EXPECT_FALSE(reply.value()["installationId"].toString().isEmpty());
    // A next sync is reported although the switch is off.
    const QDateTime next =
        QDateTime::fromString(reply.value()["nextSync"].toString(), Qt::ISODateWithMs);
    const QDateTime window = QDateTime::fromString("2025-03-02T09:00:00.000Z", Qt::ISODateWithMs);
    // The time may fall anywhere in the scheduled hour, start included and end excluded:
    // 09:00:00.000 passes and 10:00:00.000 does not.
    EXPECT_GE(next, window);
    EXPECT_LT(next, window.addSecs(3600));
    ASSERT_TRUE(waitUntil([&] { return events("cloud.changed").size() == 1; }));

    // Written straight into the store. The call that follows has the same params as the one that
    // just succeeded, so this flag alone causes the refusal.
    saveCloudState({{"customerScheduleManaged", true}});
    EXPECT_EQ(
        call("cloud.configure", {{"generation", 0}, {"enabled", false}, {"schedule", morning}})
            .error(),
        (Error{"managed-schedule",
               "Edit the shared upload schedule on the customer page in cloud"}));
}

TEST_F(ServiceCloudTest, SyncsNowThroughTheSync) {
    // The sync of a collector that never joined a cloud skips at once.
    EXPECT_EQ(call("cloud.sync", {{"generation", 0}}).value(), QJsonObject({{"skipped", true}}));
    EXPECT_EQ(call("cloud.sync").error(), kStale);

    auto parts = std::make_shared<RecordingCloud>();
    // The old service is destroyed before the new one is built, since both use the same repository
    // and IPC server. A plain assignment would build the new one while the old one still exists.
    service.reset();
    service = makeService(parts, &recorder);
    ASSERT_TRUE(service->initialize().ok());
    // With an answer set, the recording sync finishes at once, and its error is passed on as the
    // reply to the call.
    parts->syncPart->syncAnswer = Error{"busy", "Cloud sync is running"};
    EXPECT_EQ(call("cloud.sync", {{"generation", 0}}).error().code, "busy");

    // A contact that runs on answers that it started; its result goes nowhere.
    parts->syncPart->syncAnswer.reset();
    // With no answer set, the recording sync keeps the callback in `pendingSync`. The service does
    // not hold the caller until the contact ends but replies that it started.
    EXPECT_EQ(call("cloud.sync", {{"generation", 0}}).value(), QJsonObject({{"started", true}}));
    ASSERT_TRUE(parts->syncPart->pendingSync);
    // Finishing the contact now, after the caller has had its reply, must do no harm. The result
    // is simply dropped.
    parts->syncPart->pendingSync(QJsonObject{{"uploaded", 1}});
    drainEvents();

    // Taking the log empties it, so the next check sees only what reportUpdateStatus() adds.
    parts->log.take();
    service->reportUpdateStatus();
    EXPECT_EQ(parts->log.take(), QStringList({"sync report update status"}));
}

TEST_F(ServiceCloudTest, CheckInsRefreshPrinterSupportUnderTheCurrentGrant) {
    auto parts = std::make_shared<RecordingCloud>();
    service.reset();
    service = makeService(parts, &recorder);
    // The handler is in place as soon as the service is built; initialize() is not called in this
    // test.
    ASSERT_TRUE(parts->syncPart->printerSupportHandler);
    parts->log.take();
    std::vector<Result<QJsonObject>> answers;
    const auto record = [&](Result<QJsonObject> result) { answers.push_back(std::move(result)); };
    parts->syncPart->printerSupportHandler(record);
    // The order matters here: the registration brings the support part in line with the current
    // grant first, and only then is the refresh run.
    EXPECT_EQ(parts->log.take(), QStringList({"registration sync support", "support refresh"}));
    // The recording part now answers with this error, which has to reach the caller of the handler
    // unchanged.
    parts->support->refreshed = Error{"network", "Cloud unreachable"};
    parts->syncPart->printerSupportHandler(record);
    // Both answers are there without waiting for events, because the recording part answers within
    // the call.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].value(), QJsonObject({{"refreshed", true}}));
    EXPECT_EQ(answers[1].error().code, "network");

    // Without cloud printer support there is nothing to refresh.
    const PartContext context{*repository, *cloud,        *credentials,   recorder,
                              *transport,  clock.clock(), path("support")};
    // A cloud connection made without further arguments supplies a support part of its own, which
    // answers a refresh with "skipped" and not with an error.
    const std::unique_ptr<SupportPart> local = makeCloudConnection()->printerSupport(context);
    answers.clear();
    local->refresh(record);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].value(), QJsonObject({{"skipped", true}}));
}

TEST_F(ServiceCloudTest, TheSyncKeepsToTheServicesStorageBudget) {
    // The printer has to exist before the enrolment can bind it.
    addPrinter("p1", "127.0.0.2", 161);
    ASSERT_TRUE(call("cloud.login", login()).ok());
    const Result<QJsonObject> enrolled = call(
        "cloud.enroll",
        {{"generation", 0},
         {"customerId", "c1"},
         {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "p1"}, {"printerId", "s1"}}}}});
    ASSERT_TRUE(enrolled.ok()) << enrolled.error().message.toStdString();
    // With no room at all the contact drops the reading instead of uploading it.
    ServiceOptions options = this->options();
    // The budget is an option given at construction, so the service has to be replaced for it to
    // take effect.
    options.storageBudget = 0;
    // Enrolment was done by the service destroyed here. Its successor finds the registration
    // through the repository, cloud store and credentials that both share.
    service.reset();
    service = std::make_unique<CollectorService>(*repository, *cloud, *credentials, recorder,
                                                 *transport, *ipc, options);
    ASSERT_TRUE(service->initialize().ok());
    // One reading for the registration, journalled after the service's own storage step.
    const QJsonObject state = unwrap(cloud->state());
    // The journal entry has to name the registration it belongs to, so these members are copied
    // from the stored cloud state and not written out by hand.
    QJsonObject identity{{"version", 1}};
    for (const char* key : {"serverId", "customerId", "collectorId", "keyId"}) {
        identity[key] = state[key];
    }
    // Together with the queue id and the server's printer id, this puts exactly one reading in the
    // journal, which the counts at the end rest on.
    ASSERT_TRUE(
        repository
            ->recordSnapshot(
                sampleSnapshot("p1", "2025-03-01T11:59:00.000Z"),
                {{"identity", identity}, {"queueId", state["queueId"]}, {"serverPrinterId", "s1"}})
            .ok());

    const QJsonObject schedule{{"start", "06:00"}, {"end", "17:00"}, {"timezone", "UTC"}};
    fake.script("POST /api/collectors/check",
                {{"json", QJsonObject{{"status", "active"},
                                      {"configuration", QJsonObject{{"schedule", schedule}}}}}},
                1);
    // Enrolling has moved the generation on from 0, so the current one is read from the state. A
    // fixed 0 would be refused as stale.
    const QJsonValue generation = call("cloud.state").value()["generation"];
    ASSERT_TRUE(call("cloud.sync", {{"generation", generation}}).ok());
    // The reply to cloud.sync may only say that the contact started. Both conditions are needed:
    // `syncing` is also false before a contact begins, and the check request alone does not show
    // that the contact has ended.
    ASSERT_TRUE(waitUntil(
        [&] {
            return !fake.requests("POST /api/collectors/check").isEmpty() &&
                   call("cloud.state").value()["syncing"] == false;
        },
        15000));
    // Nothing was uploaded, and the journal accounts for the reading: pending fell from 1 to 0 and
    // dropped rose to 1. The contact then ends with "no-readings", as nothing was left to send.
    EXPECT_TRUE(fake.telemetry().isEmpty());
    const QJsonObject journal = unwrap(repository->forwardingStats());
    EXPECT_EQ(journal["pending"], 0);
    EXPECT_EQ(journal["dropped"], 1);
    EXPECT_EQ(call("cloud.state").value()["lastErrorCode"], "no-readings");
}

TEST_F(ServiceCloudTest, ACallCutShortByTheServicesEndIsAnsweredStopped) {
    // The cloud's answer is delayed so that the sign-in is still open when the service is
    // destroyed.
    fake.script("POST /api/login", {{"delay", 1}}, 1);
    std::optional<Result<QJsonObject>> answer;
    // The client's own call() returns at once and delivers the result to the callback, whereas the
    // fixture's call() hands back a finished result. The optional stays empty until the answer
    // arrives.
    client().call("cloud.login", login(),
                  [&](Result<QJsonObject> result) { answer = std::move(result); });
    // Once the fake has seen a request, the sign-in is really under way. Destroying the service
    // earlier could end the call before it got that far.
    ASSERT_TRUE(waitUntil([&] { return !fake.requests().isEmpty(); }));
    // Sign-in holds the registration: printer changes wait.
    EXPECT_EQ(call("printers.save", {{"generation", 0}}).error(),
              (Error{"busy", "Cloud setup or sync is running"}));
    EXPECT_EQ(call("cloud.refreshCustomers", {{"generation", 0}}).error(),
              (Error{"busy", "Another cloud setup operation is running"}));
    service.reset();
    // The client and the IPC server outlive the service, so the answer can still be delivered
    // after the reset.
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->error(), (Error{"stopped", "Collector stopped"}));
}

TEST_F(ServiceCloudTest, EnrolsTheSelectedPrintersWithTheirConnections) {
    // The mixed-case host is stored for p1, and the identity sent to the cloud is expected in
    // lower case. p2 and p3 stay out of the first selection and serve as the unbound printers
    // later.
    addPrinter("p1", "Printer.Example", 1161);
    addPrinter("p2", "127.0.0.2", 161);
    addPrinter("p3", "127.0.0.3", 161);
    ASSERT_TRUE(call("cloud.login", login()).ok());
    const Result<QJsonObject> enrolled = call(
        "cloud.enroll",
        {{"generation", 0},
         {"customerId", "c1"},
         {"bindings",
          QJsonArray{QJsonObject{{"localPrinterId", "p1"}, {"printerId", "s1"}, {"extra", 1}}}}});
    ASSERT_TRUE(enrolled.ok()) << enrolled.error().message.toStdString();
    EXPECT_EQ(enrolled.value(), QJsonObject());
    const QJsonArray sent = fake.requests("POST /api/collectors/enroll");
    ASSERT_EQ(sent.size(), 1);
    // The service builds each binding anew: the member "extra" is gone, and the identity is put
    // together from the stored printer as host, port and version.
    EXPECT_EQ(QJsonDocument::fromJson(sent[0]["body"].toString().toUtf8())["bindings"],
              (QJsonArray{QJsonObject{{"localPrinterId", "p1"},
                                      {"printerId", "s1"},
                                      {"identity", "printer.example:1161:2c"}}}));
    ASSERT_TRUE(waitUntil([&] { return events("access.changed").size() >= 2; }));
    // One from the sign-in and one from the enrolment.
    EXPECT_EQ(events("cloud.changed").size(), 2);
    const QJsonObject state = call("cloud.state").value();
    // Enrolling raised the generation from 0 to 1, so the calls from here on send 1.
    EXPECT_EQ(state["generation"], 1);
    EXPECT_EQ(state["status"], "active");
    EXPECT_EQ(state["pendingSetup"], false);

    // The bound printer keeps its connection until the selection drops it.
    const Error bound{"authentication-required",
                      "Authenticate and remove this printer selection before changing its "
                      "connection or deleting it"};
    // Only the port really changes, from 1161 to 1162, as the host differs from the stored one in
    // letter case alone. That is enough to be refused for a bound printer.
    const Result<QJsonObject> saved =
        call("printers.save",
             {{"generation", 1}, {"config", printerConfig("p1", "printer.example", 1162)}});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), bound);
    const Result<QJsonObject> removed = call("printers.remove", {{"generation", 1}, {"id", "p1"}});
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), bound);
    // A rename leaves the connection as it is and is allowed for the bound p1. Removing p3 is
    // allowed because it is not part of the selection.
    EXPECT_TRUE(call("printers.rename", {{"generation", 1}, {"id", "p1"}, {"name", "Front"}}).ok());
    EXPECT_TRUE(call("printers.remove", {{"generation", 1}, {"id", "p3"}}).ok());

    // Machines keep the page's members; what names the printer is the collector's.
    QJsonObject machine{{"localPrinterId", "p1"},
                        {"uniqueId", "p1"},
                        {"create", true},
                        {"name", "Typed"},
                        {"identity", "elsewhere:1:2c"},
                        {"referenceId", "theirs"}};
    // The cloud's failure is wanted here: the request is still recorded for inspection, and the
    // setup stays pending for the steps at the end.
    fake.script("POST /api/collectors/enroll", {{"status", 500}}, 1);
    EXPECT_EQ(
        call("cloud.enroll", {{"generation", 1},
                              {"customerId", "c1"},
                              {"machines", QJsonArray{machine, QJsonObject{{"localPrinterId", "p2"},
                                                                           {"uniqueId", "p2"}}}},
                              {"selectLocal", true}})
            .error()
            .code,
        "http-500");
    const QJsonObject body =
        QJsonDocument::fromJson(
            fake.requests("POST /api/collectors/enroll").at(1)["body"].toString().toUtf8())
            .object();
    // For p1 the typed name, identity and reference id are not passed on: the name is "Front" from
    // the rename, and the identity comes from the stored connection. The page's "create" is kept,
    // and p2, which had none, does not gain one.
    EXPECT_EQ(body["machines"], (QJsonArray{QJsonObject{{"localPrinterId", "p1"},
                                                        {"uniqueId", "p1"},
                                                        {"create", true},
                                                        {"name", "Front"},
                                                        {"identity", "printer.example:1161:2c"}},
                                            QJsonObject{{"localPrinterId", "p2"},
                                                        {"uniqueId", "p2"},
                                                        {"name", "Printer p2"},
                                                        {"identity", "127.0.0.2:161:2c"}}}));
    EXPECT_EQ(body["selectLocal"], true);
    // The failed request leaves the setup pending, so it could be resumed. Cancelling clears it,
    // after which resuming has nothing to work on and says so.
    EXPECT_EQ(call("cloud.state").value()["pendingSetup"], true);
    EXPECT_TRUE(call("cloud.cancelPending", {{"generation", 1}}).ok());
    EXPECT_EQ(call("cloud.state").value()["pendingSetup"], false);
    EXPECT_EQ(call("cloud.resume", {{"generation", 1}}).error(),
              (Error{"no-pending", "No pending setup"}));
}

TEST_F(ServiceCloudTest, RefusesASelectionItCannotBind) {
    addPrinter("p1", "127.0.0.2", 161);
    ASSERT_TRUE(call("cloud.login", login()).ok());
    const Error invalid{"invalid-input", "Invalid printer selection"};
    QJsonArray tooMany;
    // One entry more than 1,000. Each names the existing printer p1, so the length of the list is
    // what gets refused.
    for (int i = 0; i < 1001; ++i) tooMany.append(QJsonObject{{"localPrinterId", "p1"}});
    // A selection of the wrong shape, an id with a space in it and a well-formed id without a
    // stored printer are three different errors. The id p9 was never added and stands for a
    // removed printer.
    const struct {
        const char* name;
        QJsonObject params;
        Error error;
    } cases[] = {
        {"bindings an object", {{"bindings", QJsonObject()}}, invalid},
        {"bindings a string", {{"bindings", "p1"}}, invalid},
        {"no selection", {}, invalid},
        {"1,001 entries", {{"bindings", tooMany}}, invalid},
        {"an id that is none",
         {{"bindings", QJsonArray{QJsonObject{{"localPrinterId", "a b"}}}}},
         {"invalid-input", "Invalid settings or credentials"}},
        {"a printer since removed",
         {{"machines", QJsonArray{QJsonObject{{"localPrinterId", "p9"}, {"uniqueId", "p9"}}}}},
         {"not-found", "Selected printer was removed"}},
        {"a stale generation",
         {{"generation", 3}, {"bindings", QJsonArray()}},
         {"stale-generation", "Cloud connection changed. Refresh settings before retrying."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject params{{"generation", 0}, {"customerId", "c1"}};
        // The case's own members are laid over the defaults, so the last case replaces generation
        // 0 with 3 while the others keep the valid one.
        for (auto it = c.params.begin(); it != c.params.end(); ++it) params[it.key()] = *it;
        EXPECT_EQ(call("cloud.enroll", params).error(), c.error);
    }
    // All the cases are refused before anything is sent, so the cloud never sees a partial
    // selection.
    EXPECT_TRUE(fake.requests("POST /api/collectors/enroll").isEmpty());
}

TEST_F(ServiceCloudTest, AnEnrolmentCutShortByTheServicesEndIsAnsweredStopped) {
    addPrinter("p1", "127.0.0.2", 161);
    ASSERT_TRUE(call("cloud.login", login()).ok());
    // Scripted after the sign-in, so only the enrolment is held up.
    fake.script("POST /api/collectors/enroll", {{"delay", 1}}, 1);
    std::optional<Result<QJsonObject>> answer;
    client().call(
        "cloud.enroll",
        {{"generation", 0},
         {"customerId", "c1"},
         {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "p1"}, {"printerId", "s1"}}}}},
        [&](Result<QJsonObject> result) { answer = std::move(result); });
    // The wait names the enrolment endpoint because the sign-in has already left requests at the
    // fake; waiting for just any request would pass at once.
    ASSERT_TRUE(waitUntil([&] { return !fake.requests("POST /api/collectors/enroll").isEmpty(); }));
    service.reset();
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    // A caller gets this definite error and not silence, although the cloud may still carry out
    // the enrolment it has received.
    EXPECT_EQ(answer->error(), (Error{"stopped", "Collector stopped"}));
}

}  // namespace
}  // namespace orv::test
