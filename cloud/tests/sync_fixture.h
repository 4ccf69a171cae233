/*
 * Gives the cloud sync tests their fixture, two test transports and time helpers. Before a test,
 * the fixture resets the suite's shared fake cloud, opens stores in a new scratch directory,
 * enrols through the client and writes the resulting registration into the state and the
 * credential store. The sync under test works from that state, sends through the transport given
 * to makeSync and takes the time from the manual clock. Tests alter the stored state, trigger a
 * contact and read the result back from the store.
 */
#pragma once

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include "cloud/client/cloud_client.h"
#include "cloud/registration/registration_manager.h"
#include "cloud/sync/sync.h"
#include "cloud/tests/outcome.h"
#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "core/sealed_envelope.h"
#include "storage/cloud_store.h"
#include "storage/repository.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait.h"

namespace orv::test {

inline const QString kCheck = "POST /api/collectors/check";
inline const QString kCredential = "registration";

inline QDateTime utc(const char* text) { return QDateTime::fromString(text, Qt::ISODateWithMs); }

inline QString iso(const QDateTime& time) { return time.toUTC().toString(Qt::ISODateWithMs); }

// Monday 2 March 2026, 08:00 in Berlin.
inline const QDateTime kMonday = utc("2026-03-02T07:00:00.000Z");
// With the window 10:00 to 17:00 and r = 0.5: Tuesday 13:30 in Berlin.
inline const QDateTime kTuesdayPlan = utc("2026-03-03T12:30:00.000Z");

// Passes every call on and counts the sends; after `releaseAfter` busy answers it aborts the
// request that holds the shared client.
class CountingTransport final : public CloudTransport {
public:
    explicit CountingTransport(CloudTransport& inner) : inner_(inner) {}
    void request(orv::HttpMethod method, const QUrl& server, const QString& path,
                 const QByteArray& token, const QJsonObject& body, Completion done) override {
        // Real elapsed time, because the manual clock stands still while busy retries wait. Calls
        // to postBytes and postUpdateStatus leave no entry.
        sendTimes.push_back(clock_.elapsed());
        inner_.request(method, server, path, token, body,
                       [this, done = std::move(done)](Result<QJsonObject> result) {
                           // The equality test makes the release happen once, on the busy answer
                           // that reaches the limit; at -1 the count never matches. The cancel
                           // comes before done, so the holder is told to let go before the caller
                           // hears of this busy answer and plans its next try.
                           if (!result.ok() && result.error().code == "busy" &&
                               ++busyAnswers == releaseAfter) {
                               inner_.cancelSupportRequest(holdId);
                           }
                           done(std::move(result));
                       });
    }
    void postUpdateStatus(const QUrl& server, const QByteArray& token, const QJsonObject& status,
                          const QString& channel, Completion done) override {
        inner_.postUpdateStatus(server, token, status, channel, std::move(done));
    }
    void cancelSupportRequest(const QString& id) override { inner_.cancelSupportRequest(id); }
    void postBytes(const QUrl& server, const QString& path, const QByteArray& token,
                   const QByteArray& body, Completion done) override {
        inner_.postBytes(server, path, token, body, std::move(done));
    }

    std::vector<qint64> sendTimes;
    int busyAnswers = 0;
    int releaseAfter = -1;
    // Must equal the requestId of the request that holds the inner client, since the cancel goes
    // by that id.
    QString holdId;

private:
    CloudTransport& inner_;
    // QElapsedTimer::start does not return the timer, so a lambda starts one and hands it over.
    // Send times count from construction.
    QElapsedTimer clock_ = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
};

// A transport that always has another request in flight.
class BusyTransport final : public CloudTransport {
public:
    // Answers before returning, so the caller's completion runs inside its own send call.
    void request(orv::HttpMethod, const QUrl&, const QString&, const QByteArray&,
                 const QJsonObject&, Completion done) override {
        ++sends;
        done(orv::Error{"busy", "Another cloud request is running"});
    }
    void postUpdateStatus(const QUrl&, const QByteArray&, const QJsonObject&, const QString&,
                          Completion done) override {
        done(orv::Error{"busy", "Another cloud request is running"});
    }
    void cancelSupportRequest(const QString&) override {}
    void postBytes(const QUrl&, const QString&, const QByteArray&, const QByteArray&,
                   Completion done) override {
        ++sends;
        done(orv::Error{"busy", "Another cloud request is running"});
    }
    // Counts request and postBytes; postUpdateStatus is refused without being counted.
    int sends = 0;
};

// The cloud sync over a registration of the fake cloud, stored as enrolment stores it, with a
// manual clock (Monday 08:00 in Berlin) and the random source fixed at 0.5.
class SyncTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!orv::test::testCaUnavailable().isEmpty()) orv::test::trustTestCaInProcess();
        cloud = new FakeCloud;
    }
    static void TearDownTestSuite() {
        delete cloud;
        cloud = nullptr;
    }

    // Table tests also call this in mid-test, so it must leave nothing over from the case before.
    // The old sync goes first and the manager next, because the sync was built on the manager and
    // the stores, and the manager on the stores that are replaced below.
    void SetUp() override {
        ASSERT_TRUE(cloud->error().isEmpty()) << cloud->error().toStdString();
        // Cases of a table start afresh through here too.
        sync.reset();
        manager.reset();
        cloud->reset();
        scratch = std::make_unique<QTemporaryDir>();
        store = std::make_unique<orv::CloudStore>(scratch->filePath("cloud.sqlite"));
        repository = std::make_unique<orv::Repository>(scratch->filePath("printers.sqlite"));
        credentials = std::make_unique<orv::CredentialStore>(
            scratch->filePath("credentials"),
            orv::makeProtectedFileBackend(scratch->filePath("credentials"),
                                          scratch->filePath("credential-key")));
        stateChanges = 0;
        accessChanges = 0;
        manager = std::make_unique<orv::RegistrationManager>(*store, *credentials, client, nullptr,
                                                             clock.clock(), nullptr, false);
        clock.set(kMonday);
        // An ASSERT inside enrol leaves only enrol. The wrapper makes SetUp stop too, instead of
        // building a sync on a half-stored registration.
        ASSERT_NO_FATAL_FAILURE(enrol());
        makeSync(client);
    }

    void TearDown() override {
        sync.reset();
        manager.reset();
    }

    // Swaps the sync but keeps the stores, manager and registration, so a test can change the
    // transport after SetUp. The old sync is destroyed before the new one is built, so two never
    // work on the same manager at once. The signal counters keep their values here; SetUp clears
    // them.
    void makeSync(CloudTransport& transport) {
        sync.reset();
        sync = std::make_unique<orv::Sync>(*store, *repository, *manager, transport, clock.clock(),
                                           [] { return 0.5; });
        QObject::connect(sync.get(), &orv::SyncPart::stateChanged, [this] { ++stateChanges; });
        QObject::connect(sync.get(), &orv::SyncPart::accessChanged, [this] { ++accessChanges; });
    }

    // Uses the fixture's client directly, not the sync's transport. The wait is an EXPECT because
    // ASSERT needs a function returning void, so callers check the results themselves.
    Outcome send(const QString& path, const QByteArray& token, const QJsonObject& body) {
        Outcome outcome;
        client.request(orv::HttpMethod::Post, cloud->url(), path, token, body, outcome.done());
        EXPECT_TRUE(outcome.wait());
        return outcome;
    }

    // A registration of the fake cloud, stored the way enrolment stores it.
    void enrol() {
        const Outcome login = send("/api/login", {}, {{"username", "u"}, {"password", "p"}});
        ASSERT_TRUE(login.results[0].ok());
        const Outcome enrolled =
            send("/api/collectors/enroll", login.value()["token"].toString().toUtf8(),
                 {{"customerId", "c1"}, {"requestId", "req-1"}, {"bindings", QJsonArray()}});
        ASSERT_TRUE(enrolled.results[0].ok());
        registration = enrolled.value();
        // The login token served for enrolling; later contacts are expected to carry this one.
        token = registration["token"].toString().toUtf8();
        // Builds on the store's initial state, so keys not named here keep their values. No
        // nextSync is written: a test that needs a plan sets one.
        QJsonObject state = unwrap(store->state());
        state["enabled"] = true;
        state["status"] = "active";
        state["accessState"] = "allowed";
        state["serverUrl"] = cloud->url().toString();
        for (const char* key : {"serverId", "customerId", "collectorId", "keyId"}) {
            state[key] = registration[key];
        }
        state["credentialRef"] = kCredential;
        state["queueId"] = registration["collectorId"];
        state["schedule"] =
            QJsonObject{{"start", "10:00"}, {"end", "17:00"}, {"timezone", "Europe/Berlin"}};
        // With version 2, start leaves the plan alone; version 1 would make it contact the cloud
        // at once.
        state["schedulerVersion"] = 2;
        ASSERT_TRUE(store->saveState(state).ok());
        ASSERT_TRUE(credentials
                        ->write(kCredential,
                                orv::SecureBytes(
                                    QJsonDocument(registration).toJson(QJsonDocument::Compact)))
                        .ok());
    }

    QJsonObject stored() const { return unwrap(store->state()); }

    // Overwrites top-level keys: a nested object such as schedule is replaced whole, and a null
    // value is stored as null rather than removing the key.
    void change(const QJsonObject& changes) {
        QJsonObject state = stored();
        for (auto it = changes.begin(); it != changes.end(); ++it) state[it.key()] = it.value();
        ASSERT_TRUE(store->saveState(state).ok());
    }

    // A batch sealed under the registration's upload key, queued for its registration.
    QString queue(const QJsonObject& payload, const QDateTime& created) {
        const QString batchId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QJsonObject identity{{"version", 1}, {"batchId", batchId}};
        for (const char* key : {"serverId", "customerId", "collectorId", "keyId"}) {
            identity[key] = registration[key];
        }
        const SecureBytes key(QByteArray::fromBase64(registration["key"].toString().toLatin1()));
        const QJsonObject envelope = unwrap(sealEnvelope(key, identity, payload));
        EXPECT_TRUE(
            store->enqueue(envelope, iso(created), registration["collectorId"].toString()).ok());
        return batchId;
    }
    qint64 queued() const {
        return unwrap(store->queueStats(registration["collectorId"].toString()))
            .value("pending")
            .toInteger();
    }

    Outcome syncNow() {
        Outcome outcome;
        sync->syncNow(outcome.done());
        EXPECT_TRUE(outcome.wait());
        return outcome;
    }

    // Milliseconds from the manual clock's time to the stored retryAt. A null or unreadable
    // retryAt gives an invalid date, for which msecsTo returns 0, so 0 alone does not prove that a
    // retry is due.
    qint64 retryDelay() const {
        return clock.now().msecsTo(utc(stored()["retryAt"].toString().toLatin1().constData()));
    }

    // Finds the sync's QTimer by object name; -1 means no timer or one that is not running. The
    // value is the interval set when the timer was armed, not the time left.
    int timerInterval() const {
        const QTimer* timer = sync->findChild<QTimer*>("syncTimer");
        return timer && timer->isActive() ? timer->interval() : -1;
    }

    static inline FakeCloud* cloud = nullptr;
    std::unique_ptr<QTemporaryDir> scratch;
    orv::test::ManualClock clock;
    std::unique_ptr<orv::CloudStore> store;
    std::unique_ptr<orv::Repository> repository;
    std::unique_ptr<orv::CredentialStore> credentials;
    orv::CloudClient client{false};
    std::unique_ptr<orv::RegistrationManager> manager;
    std::unique_ptr<orv::Sync> sync;
    // The enrolment answer with ids, upload key and token. The queue helpers read it instead of
    // the store, so a test that changes keyId in the store does not change what they use.
    QJsonObject registration;
    QByteArray token;
    int stateChanges = 0;
    int accessChanges = 0;
};

}  // namespace orv::test
