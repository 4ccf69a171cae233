/*
 * Provides the fixture and helpers for tests that drive a RegistrationManager against a fake
 * cloud. Requests leave the manager through a transport that counts them and passes them to a real
 * client, while support calls land in a log. Each test gets its own scratch directory, stores and
 * manager, but the fake cloud is shared by the suite and reset before each test. Tests either sign
 * in through the manager or write a finished registration straight into the stores, then run
 * operations and inspect the collected answers.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "cloud/client/cloud_client.h"
#include "cloud/registration/registration_manager.h"
#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "core/stored_object.h"
#include "seams/support_part.h"
#include "storage/cloud_store.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait.h"

namespace orv::test {

// The answers one operation gave, in order.
struct Answers {
    // Keeps every answer, so a test can see whether an operation answered more than once; the
    // accessors below read only the first.
    std::vector<Result<QJsonObject>> results;
    // The callback holds this object's address, so the object must stay alive and in place until
    // the operation has answered.
    RegistrationManager::Completion done() {
        return [this](Result<QJsonObject> result) { results.push_back(std::move(result)); };
    }
    bool wait(int timeoutMs = 15000) {
        return waitUntil([this] { return !results.empty(); }, timeoutMs);
    }
    bool ok() const { return !results.empty() && results[0].ok(); }
    // Empty both for success and for no answer yet, so an empty code alone does not prove success;
    // ok() tells the two apart.
    QString code() const {
        return results.empty() || results[0].ok() ? "" : results[0].error().code;
    }
    QString message() const {
        return results.empty() || results[0].ok() ? "" : results[0].error().message;
    }
    QJsonObject value() const { return ok() ? results[0].value() : QJsonObject(); }
};

// The real client, with the number of its requests not yet answered.
class TrackingTransport final : public CloudTransport {
public:
    explicit TrackingTransport(CloudTransport& inner) : inner_(inner) {}
    void request(HttpMethod method, const QUrl& server, const QString& path,
                 const QByteArray& token, const QJsonObject& body, Completion done) override {
        inner_.request(method, server, path, token, body, track(std::move(done)));
    }
    void postUpdateStatus(const QUrl& server, const QByteArray& token, const QJsonObject& status,
                          const QString& channel, Completion done) override {
        inner_.postUpdateStatus(server, token, status, channel, track(std::move(done)));
    }
    // Leaves the count alone: a cancelled request stays open until its completion runs.
    void cancelSupportRequest(const QString& id) override { inner_.cancelSupportRequest(id); }
    void postBytes(const QUrl& server, const QString& path, const QByteArray& token,
                   const QByteArray& body, Completion done) override {
        inner_.postBytes(server, path, token, body, track(std::move(done)));
    }
    bool idle() const { return *open_ == 0; }

private:
    // Runs while the arguments of the inner call are evaluated, so the request is counted before
    // it is sent and an immediate answer cannot take the count below zero.
    Completion track(Completion done) {
        ++*open_;
        // The lambda shares ownership of the counter, so an answer that arrives after this
        // transport is gone still has a valid count to lower.
        return [open = open_, done = std::move(done)](Result<QJsonObject> result) {
            // Lowered before the completion runs, so that code sees its own request as closed. If
            // it sends a follow-up, the count goes 1, 0, 1 and idle() is false again by the time
            // it returns.
            --*open;
            done(std::move(result));
        };
    }
    CloudTransport& inner_;
    std::shared_ptr<int> open_ = std::make_shared<int>(0);
};

// What the manager hands to printer support, in order.
class SupportLog final : public SupportPart {
public:
    QJsonObject catalog() const override { return {}; }
    std::int64_t generation() const override { return 0; }
    // Answers inside the call with an empty object, as prepare and refresh do, so nothing waits on
    // support. Only reset and setGrant leave entries in the log.
    void provision(const QJsonObject&, Completion done) override { done(QJsonObject()); }
    Result<QJsonArray> credentialsFor(const QString&) const override { return QJsonArray(); }
    void cancel(const QString&) override {}
    void reset() override { entries.append("reset"); }
    void setGrant(const SupportGrant& grant) override {
        entries.append(QString("grant %1").arg(grant.networkEnabled ? "online" : "offline"));
    }
    void prepare(const SupportGrant&, Completion done) override { done(QJsonObject()); }
    void refresh(Completion done) override { done(QJsonObject()); }
    Result<QJsonObject> identity() override { return QJsonObject(); }
    // Empties the log as it returns it, so the next call shows only what came after this one.
    QStringList take() { return std::exchange(entries, {}); }
    QStringList entries;
};

// A registration manager on real stores in a scratch directory, talking to the fake cloud, on a
// clock the test moves (it starts at the real time, since the fake cloud's sessions expire an
// hour after they are made).
class ManagerTest : public ::testing::Test {
protected:
    // The test CA is trusted in this process, where needed, before the fake cloud is made.
    static void SetUpTestSuite() {
        if (!testCaUnavailable().isEmpty()) trustTestCaInProcess();
        cloud = new FakeCloud;
    }
    static void TearDownTestSuite() {
        delete cloud;
        cloud = nullptr;
    }
    // The clock and both stores must be ready before makeManager, which dereferences the store
    // pointers.
    void SetUp() override {
        ASSERT_TRUE(cloud->error().isEmpty()) << cloud->error().toStdString();
        cloud->reset();
        clock.set(QDateTime::currentDateTimeUtc());
        store = std::make_unique<CloudStore>(scratch.filePath("cloud.sqlite"));
        credentials = std::make_unique<CredentialStore>(
            scratch.filePath("credentials"),
            makeProtectedFileBackend(scratch.filePath("credentials"),
                                     scratch.filePath("credential-key")));
        manager = makeManager();
    }

    // A test can call this again for a second manager over the same stores, for example to see
    // what survives a restart. All managers made here share the transport, the support log and the
    // authorityChanges count.
    std::unique_ptr<RegistrationManager> makeManager() {
        auto made = std::make_unique<RegistrationManager>(
            *store, *credentials, transport, nullptr, clock.clock(), [] { return 0.5; }, false);
        QObject::connect(made.get(), &RegistrationManager::authorityChanged,
                         [this] { ++authorityChanges; });
        made->setPrinterSupport(&support);
        return made;
    }

    // Blocks until the first answer. On a timeout the test is marked failed and the returned
    // Answers is empty, so its ok() is false.
    Answers run(void (RegistrationManager::*operation)(const QJsonObject&,
                                                       RegistrationManager::Completion),
                const QJsonObject& params = {}) {
        Answers answers;
        (manager.get()->*operation)(params, answers.done());
        EXPECT_TRUE(answers.wait());
        return answers;
    }

    // Every request sent has been answered.
    bool settled() {
        // Also covers requests still open after an operation has given its answer; false means the
        // wait ran out.
        return waitUntil([this] { return transport.idle(); });
    }

    // Signs in with that session token (empty: the one the fake cloud makes), valid for an hour.
    void signIn(const QString& token = {}) {
        if (!token.isEmpty()) {
            cloud->script("POST /api/login",
                          {{"json", QJsonObject{{"token", token},
                                                {"expiresAt", iso(clock.now().addSecs(3600))},
                                                {"customers", QJsonArray{QJsonObject{
                                                                  {"id", "c1"}, {"name", "Acme"}}}},
                                                {"selectionSession", true},
                                                {"rememberedSession", true}}}},
                          1);
        }
        const Answers answers =
            run(&RegistrationManager::login,
                {{"serverUrl", cloud->url().toString()}, {"username", "u"}, {"password", "p"}});
        // A fatal assertion leaves only this helper; the calling test goes on unless it checks for
        // the failure itself.
        ASSERT_TRUE(answers.ok()) << answers.code().toStdString();
    }

    QJsonObject storedState() const { return unwrap(store->state()); }
    void saveState(const QJsonObject& changes) {
        QJsonObject state = storedState();
        // Replaces whole top-level values and keeps the other keys. A nested object or array is
        // not merged, and a key cannot be removed this way.
        for (auto it = changes.begin(); it != changes.end(); ++it) state[it.key()] = it.value();
        (void)unwrap(store->saveState(state));
    }

    // An active registration with the fake cloud as an apply leaves it: the credential under
    // credentialRef and the state that matches it.
    void registerCollector(const QJsonObject& changes = {}) {
        // The four ids repeat those in the state below and must be changed together with them.
        const QJsonObject credential{
            {"collectorId", "col-1"}, {"serverId", "srv-1"},
            {"customerId", "c1"},     {"keyId", "key-1"},
            {"token", "reg-token"},   {"key", QString(QByteArray(32, '\x07').toBase64())}};
        // The backend must report "persistent", since the state below records that as its
        // credentialMode.
        ASSERT_EQ(unwrap(credentials->write(
                      "cloud_registration",
                      SecureBytes(QJsonDocument(credential).toJson(QJsonDocument::Compact)))),
                  "persistent");
        QJsonObject state{{"serverUrl", cloud->url().toString()},
                          {"collectorId", "col-1"},
                          {"serverId", "srv-1"},
                          {"customerId", "c1"},
                          {"keyId", "key-1"},
                          {"queueId", "queue-1"},
                          {"credentialRef", "cloud_registration"},
                          {"credentialMode", "persistent"},
                          {"status", "active"},
                          {"accessState", "allowed"},
                          {"enabled", true},
                          {"generation", 1},
                          {"selectionUsername", "u"}};
        // Applied last, so they override the defaults or add keys such as "bindings". They reach
        // the state only; the stored credential keeps its fixed ids.
        for (auto it = changes.begin(); it != changes.end(); ++it) state[it.key()] = it.value();
        (void)unwrap(store->saveState(state));
    }

    static QString iso(const QDateTime& time) { return time.toUTC().toString(Qt::ISODateWithMs); }

    static FakeCloud* cloud;
    // Members are destroyed in reverse order, so the manager goes before the support log,
    // transport, client and stores it uses, and the scratch directory goes last. The client must
    // also stay ahead of the transport, which keeps a reference to it.
    QTemporaryDir scratch;
    ManualClock clock;
    std::unique_ptr<CloudStore> store;
    std::unique_ptr<CredentialStore> credentials;
    CloudClient client{false};
    TrackingTransport transport{client};
    SupportLog support;
    std::unique_ptr<RegistrationManager> manager;
    int authorityChanges = 0;
};

// Being inline, this definition can sit in a header that several test files include without
// clashing at link time.
inline FakeCloud* ManagerTest::cloud = nullptr;

}  // namespace orv::test
