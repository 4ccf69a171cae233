// The cloud update session in process, with both clocks in the test's hands: an enrolled
// collector's check-in hands the session a target, the update client approves and downloads the
// release it names, and before the hand-over the session re-asks the cloud, against the fake
// cloud service and the fake update server.
#include <gtest/gtest.h>

#include <optional>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include "core/tests/json_helpers.h"
#include "service/cloud_follow_status.h"
#include "service/cloud_update_session.h"
#include "service/tests/service_fixture.h"
#include "service/update_methods.h"
#include "updates/cloud-follow/cloud_follow_target.h"
#include "updates/cloud-follow/registration_binding.h"
#include "updates/tests/server_client_fixture.h"

namespace orv::test {
namespace {

const QString kCheck = "POST /api/collectors/check";
const QString kUpdateTarget = "POST /api/collectors/update-target";

class CloudUpdateSessionTest : public ServerClientFixture, public ServiceFixture {
protected:
    static void SetUpTestSuite() {
        ServerClientFixture::SetUpTestSuite();
        if (testCaUnavailable().isEmpty()) fake_ = new FakeCloud;
    }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
        ServerClientFixture::TearDownTestSuite();
    }

    void SetUp() override {
        ServerClientFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(fake_->error().isEmpty()) << fake_->error().toStdString();
        fake_->reset();
        // The sync's clock and the update side's wall clock read the same time, the fake cloud's.
        clock_.set(QDateTime::currentDateTimeUtc());
        ServiceFixture::clock.set(clock_.now());
        service_ = makeService();
        ASSERT_TRUE(service_->initialize().ok());
        enroll();
        if (HasFatalFailure()) return;

        artifact_ = server_->addArtifact(300000, 1);
        const QJsonArray releases{peerRelease({{"id", "r-120"},
                                               {"version", "1.2.0"},
                                               {"sha256", artifact_.sha256},
                                               {"size", artifact_.size},
                                               {"minAgentVersion", "1.1.0"}})};
        serve("/api/updates/v1/transitions?after=1", R"({"transitions":[]})");
        serve("/api/updates/v1/catalog/stable", catalog({{"releases", releases}}));
    }

    void TearDown() override {
        context_.session = nullptr;
        session_.reset();
        client_.reset();
        service_.reset();
        ServerClientFixture::TearDown();
    }

    void enroll() {
        const QJsonObject login{{"generation", 0},
                                {"serverUrl", fake_->url().toString()},
                                {"username", "u"},
                                {"password", "p"}};
        const Result<QJsonObject> signedIn = call("cloud.login", login);
        ASSERT_TRUE(signedIn.ok()) << signedIn.error().message.toStdString();
        addPrinter("p1", "127.0.0.2", 161);
        const Result<QJsonObject> enrolled = call(
            "cloud.enroll",
            {{"generation", 0},
             {"customerId", "c1"},
             {"bindings", QJsonArray{QJsonObject{{"localPrinterId", "p1"}, {"printerId", "s1"}}}}});
        ASSERT_TRUE(enrolled.ok()) << enrolled.error().message.toStdString();
        binding_ = updates::currentCloudBinding(scratch.dataDirectory());
        ASSERT_EQ(binding_.size(), 6);
        const Result<SecureBytes> stored =
            credentials->read(binding_.value("credentialRef").toString());
        ASSERT_TRUE(stored.ok());
        token_ = QJsonDocument::fromJson(stored.value().toByteArray())["token"].toString();
        ASSERT_FALSE(token_.isEmpty());
    }

    // The update client of an installation whose helper speaks the current protocol, with the
    // session as its cloud-follow authoriser and a hand-over that only records.
    void start() {
        updates::Config config = ClientFixture::config();
        config.installed.insert("agentVersion", "1.1.0");
        config.random = [] { return 0xFFFFFFFFu; };
        config.installedHealthy = [] { return true; };
        config.authorizeCloudFollow = [this](const QJsonObject& operation,
                                             updates::ClientCompletion done) {
            asked_.append(elapsed_.isValid() ? elapsed_.elapsed() : -1);
            if (beforeAuthorize_) beforeAuthorize_();
            // What the cloud would hear the moment the re-authorisation answers.
            session_->authorize(operation, [this, done = std::move(done)](Result<QJsonObject> r) {
                reportsAtReauthorisation_.append(report());
                authorizations_.push_back(r);
                done(std::move(r));
            });
        };
        config.handoff = [this](const QJsonObject& operation, const QString&,
                                updates::ClientCompletion done) {
            handedOver_.append(operation);
            pendingHandoff_ = std::move(done);
        };
        context_.installedBuild = config.installed;
        client_ = makeClient(std::move(config), transport_);
        session_ = std::make_unique<CloudUpdateSession>(
            *service_, *client_, scratch.dataDirectory(), *credentials, sessionTransport_,
            clock_.wallMilliseconds(), clock_.monotonic());
        context_.dataDirectory = scratch.dataDirectory();
        context_.client = client_.get();
        context_.session = session_.get();
        context_.prerequisite = {{"helperProtocol", "1.1.0"}, {"build", context_.installedBuild}};
        // The sync is asked for a report at every status change of either.
        const auto take = [this] {
            if (context_.session) reports_.append(report());
        };
        QObject::connect(client_.get(), &updates::Client::statusChanged, take);
        QObject::connect(session_.get(), &CloudUpdateSession::statusChanged, take);
    }

    QJsonObject target(qint64 issuedAt) const {
        return {{"schema", 1},
                {"serverId", binding_["serverId"]},
                {"collectorId", binding_["collectorId"]},
                {"installationId", binding_["installationId"]},
                {"keyId", binding_["keyId"]},
                {"version", "1.2.0"},
                {"revision", QString(40, 'a')},
                {"channel", "stable"},
                {"issuedAt", issuedAt},
                {"expiresAt", issuedAt + 120000}};
    }

    // One check-in whose configuration carries the target (none when it is empty), through the
    // service's cloud.sync.
    void checkIn(const QJsonObject& updateTarget) {
        QJsonObject configuration{
            {"schedule", QJsonObject{{"start", "00:00"}, {"end", "23:59"}, {"timezone", "UTC"}}}};
        if (!updateTarget.isEmpty()) configuration.insert("updateTarget", updateTarget);
        fake_->script(
            kCheck, {{"json", QJsonObject{{"status", "active"}, {"configuration", configuration}}}},
            1);
        const qsizetype before = fake_->requests(kCheck).size();
        const Result<QJsonObject> synced = call("cloud.sync", {{"generation", 1}});
        ASSERT_TRUE(synced.ok()) << synced.error().message.toStdString();
        ASSERT_TRUE(waitUntil([&] { return fake_->requests(kCheck).size() > before; }));
        drainEvents();
    }

    // Both clocks move on.
    void advance(qint64 ms) {
        clock_.advance(ms);
        ServiceFixture::clock.advance(ms);
    }

    QJsonObject operation() const { return client_->status().value("operation").toObject(); }
    qint64 received() const {
        return client_->status().value("progress").toObject().value("received").toInteger();
    }
    QJsonObject followed() const { return cloudFollowStatus(context_); }
    QJsonObject report() const { return updateStatusReport(followed()); }

    static inline FakeCloud* fake_ = nullptr;
    std::unique_ptr<CollectorService> service_;
    QJsonObject binding_;
    QString token_;
    UpdateServer::Artifact artifact_;
    CloudClient sessionTransport_{false};
    UpdateContext context_;
    std::unique_ptr<updates::Client> client_;
    std::unique_ptr<CloudUpdateSession> session_;
    QList<QJsonObject> handedOver_;
    QList<QJsonObject> reports_;
    QList<QJsonObject> reportsAtReauthorisation_;
    std::vector<Result<QJsonObject>> authorizations_;
    // When the client asked for a re-authorisation, in milliseconds of elapsed_ (-1 before it
    // started).
    QList<qint64> asked_;
    QElapsedTimer elapsed_;
    // The hand-over executor's completion, answered by the test.
    updates::ClientCompletion pendingHandoff_;
    // Runs as the client asks for a re-authorisation, before the session is asked.
    std::function<void()> beforeAuthorize_;
};

TEST_F(CloudUpdateSessionTest, ATargetOfTheCheckInIsDownloadedAndReauthorisedBeforeTheHandOver) {
    server_->script(artifact_.path,
                    {{"trickle", QJsonObject{{"bytes", 16384}, {"interval", 0.2}}}});
    start();
    const QJsonObject followedTarget = target(nowMs());
    checkIn(followedTarget);
    ASSERT_TRUE(waitUntil([&] { return operation().value("phase") == "downloading"; }, 20000))
        << QJsonDocument(followed()).toJson().toStdString();

    // The approval is the cloud policy's, for this registration.
    EXPECT_EQ(operation()["actor"], "cloud-follow-policy");
    const QJsonObject record = readFile("operation.json");
    EXPECT_TRUE(record["requestId"].toString().startsWith("cloud-follow-"))
        << record["requestId"].toString().toStdString();
    EXPECT_EQ(record["cloudFollow"],
              (QJsonObject{{"target", followedTarget},
                           {"binding", binding_},
                           {"registrationGeneration", updates::bindingFingerprint(binding_)}}));
    const QJsonObject shown = followed();
    EXPECT_EQ(patched(shown, {{"lastContact", 0}}), (QJsonObject{{"mode", "automatic"},
                                                                 {"currentVersion", "1.1.0"},
                                                                 {"desiredVersion", "1.2.0"},
                                                                 {"phase", "downloading"},
                                                                 {"reason", ""},
                                                                 {"lastContact", 0}}));
    EXPECT_EQ(shown["lastContact"].toInteger(), nowMs());

    // The cloud repeats its target at every contact: while the download runs that is no failure.
    advance(5000);
    checkIn(followedTarget);
    EXPECT_EQ(operation()["phase"], "downloading");
    EXPECT_EQ(report()["phase"], "downloading");
    EXPECT_EQ(report()["reason"], QJsonValue::Null);

    // Ready: before the hand-over the cloud confirms the target under the registration's bearer.
    fake_->script(kUpdateTarget, {{"json", QJsonObject{{"target", followedTarget}}}});
    ASSERT_TRUE(waitUntil([&] { return !handedOver_.isEmpty(); }, 30000))
        << QJsonDocument(operation()).toJson().toStdString();
    const QJsonArray asked = fake_->requests(kUpdateTarget);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0]["headers"]["Authorization"], "Bearer " + token_);
    EXPECT_EQ(asked[0]["body"], "{}");
    EXPECT_EQ(handedOver_.size(), 1);
    EXPECT_EQ(handedOver_[0]["id"], operation()["id"]);
    // The re-authorised target's repeated approval only means "not now".
    waitUntil([] { return false; }, 300);
    ASSERT_EQ(reportsAtReauthorisation_.size(), 1);
    EXPECT_EQ(reportsAtReauthorisation_[0], (QJsonObject{{"schema", 1},
                                                         {"installedVersion", "1.1.0"},
                                                         {"desiredVersion", "1.2.0"},
                                                         {"phase", "downloading"},
                                                         {"reason", QJsonValue::Null},
                                                         {"capability", 1}}));
    // No report of the whole road, from the acceptance on, says that anything failed.
    ASSERT_FALSE(reports_.isEmpty());
    const QStringList roadPhases{"waiting", "downloading", "installing"};
    for (const QJsonObject& sent : reports_) {
        EXPECT_EQ(sent["reason"], QJsonValue::Null) << QJsonDocument(sent).toJson().toStdString();
        EXPECT_TRUE(roadPhases.contains(sent["phase"].toString()))
            << QJsonDocument(sent).toJson().toStdString();
    }
    pendingHandoff_(QJsonObject{{"phase", "quiescing"}});
}

TEST_F(CloudUpdateSessionTest, AnAnswerBeyondTheTargetEndsFollowingAndKeepsTheOperationReady) {
    start();
    const QJsonObject followedTarget = target(nowMs());
    fake_->script(kUpdateTarget, {{"json", QJsonObject{{"target", followedTarget}, {"extra", 1}}}});
    checkIn(followedTarget);
    ASSERT_TRUE(waitUntil([&] { return !fake_->requests(kUpdateTarget).isEmpty(); }, 30000))
        << QJsonDocument(operation()).toJson().toStdString();
    ASSERT_TRUE(waitUntil([&] { return followed()["reason"] == "cloud-target-unavailable"; }));
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(handedOver_.isEmpty());
    EXPECT_EQ(operation()["phase"], "ready");
    // The client's hand-over hears the contact's error, by when the target is already dropped.
    ASSERT_EQ(authorizations_.size(), 1u);
    ASSERT_FALSE(authorizations_[0].ok());
    EXPECT_EQ(authorizations_[0].error(),
              (Error{"cloud-target-unavailable", "Current Cloud authority unavailable"}));
    EXPECT_EQ(reportsAtReauthorisation_[0]["desiredVersion"], QJsonValue::Null);
    EXPECT_FALSE(session_->status().contains("desiredVersion"));
    EXPECT_EQ(fake_->requests(kUpdateTarget).size(), 1);
}

TEST_F(CloudUpdateSessionTest,
       AContactRefusedBeforeAnyRequestEndsFollowingAndKeepsTheOperationReady) {
    start();
    // The registration's credential stops being a record just as the hand-over is due.
    beforeAuthorize_ = [this] {
        ASSERT_TRUE(credentials
                        ->write(binding_["credentialRef"].toString(),
                                SecureBytes(QByteArray("not a record")))
                        .ok());
    };
    checkIn(target(nowMs()));
    ASSERT_TRUE(waitUntil([&] { return !authorizations_.empty(); }, 30000))
        << QJsonDocument(operation()).toJson().toStdString();
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(fake_->requests(kUpdateTarget).isEmpty());
    ASSERT_EQ(authorizations_.size(), 1u);
    ASSERT_FALSE(authorizations_[0].ok());
    EXPECT_EQ(authorizations_[0].error(), (Error{"corrupt-data", "Invalid stored record"}));
    // The target was dropped before the hand-over heard the error.
    EXPECT_EQ(reportsAtReauthorisation_[0]["desiredVersion"], QJsonValue::Null);
    EXPECT_EQ(followed()["reason"], "cloud-target-unavailable");
    EXPECT_FALSE(session_->status().contains("desiredVersion"));
    EXPECT_TRUE(handedOver_.isEmpty());
    EXPECT_EQ(operation()["phase"], "ready");
}

TEST_F(CloudUpdateSessionTest, AWithdrawnTargetEndsFollowingAndStopsTheDownloadWithoutCancelling) {
    server_->script(artifact_.path, {{"trickle", QJsonObject{{"bytes", 8192}, {"interval", 0.2}}}});
    start();
    checkIn(target(nowMs()));
    ASSERT_TRUE(waitUntil([&] { return received() > 0; }, 20000))
        << QJsonDocument(client_->status()).toJson().toStdString();
    const QJsonValue id = operation()["id"];
    int changes = 0;
    QObject::connect(session_.get(), &CloudUpdateSession::statusChanged, [&changes] { ++changes; });

    // The next check-in carries no target: the sync withdraws it.
    advance(5000);
    checkIn({});
    ASSERT_TRUE(waitUntil([&] { return followed()["reason"] == "cloud-target-unavailable"; }));
    EXPECT_FALSE(session_->status().contains("desiredVersion"));
    // The cleared context stops the transfer; the record and the partial artifact wait for the
    // target's return.
    waitUntil([] { return false; }, 300);
    const qint64 kept = received();
    waitUntil([] { return false; }, 800);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(received(), kept) << "the transfer went on";
    EXPECT_EQ(client_->status()["checking"], false);
    EXPECT_EQ(operation()["id"], id);
    EXPECT_EQ(operation()["phase"], "downloading");
    EXPECT_GT(kept, 0);
    EXPECT_EQ(QFileInfo(ClientFixture::path("staging/artifact.part")).size(), kept);
}

TEST_F(CloudUpdateSessionTest, ABurstOfClientChangesNudgesTheHandOverOnce) {
    start();
    const QJsonObject followedTarget = target(nowMs());
    fake_->script(kUpdateTarget, {{"json", QJsonObject{{"target", followedTarget}, {"extra", 1}}}});
    checkIn(followedTarget);
    ASSERT_TRUE(waitUntil([&] { return authorizations_.size() == 1; }, 30000));
    ASSERT_EQ(operation()["phase"], "ready");
    // The client tries a hand-over at most once a minute.
    clock_.advance(60000);

    elapsed_.start();
    emit client_->statusChanged();
    QTimer::singleShot(20, client_.get(), [this] { emit client_->statusChanged(); });
    // Before the earliest moment the 100 ms timer may fire, which it then cannot overtake.
    qint64 lastChange = -1;
    QTimer::singleShot(85, client_.get(), [this, &lastChange] {
        lastChange = elapsed_.elapsed();
        emit client_->statusChanged();
    });
    ASSERT_TRUE(waitUntil([&] { return asked_.size() == 2; }));
    waitUntil([] { return false; }, 300);
    ASSERT_EQ(asked_.size(), 2);
    ASSERT_GE(lastChange, 0);
    // Coarse timers may fire up to 5 % early; a timer the last change had started again would
    // fire 95 ms after it at the earliest, however late that change came.
    EXPECT_GE(asked_[1], 90);
    EXPECT_LT(asked_[1], lastChange + 95) << "the timer moved with the later changes";
}

TEST_F(CloudUpdateSessionTest, HooksBelongToTheSessionWhileItLives) {
    start();
    session_.reset();
    // The check-in still relays its target, to nobody: the client follows nothing.
    checkIn(target(nowMs()));
    waitUntil([] { return false; }, 200);
    EXPECT_TRUE(operation().isEmpty());
}

}  // namespace
}  // namespace orv::test
