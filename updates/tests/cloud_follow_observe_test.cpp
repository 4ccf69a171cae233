// Following the cloud's update target: acceptance, the monotonic life of a target, replay and
// registration refusals, and the status the settings window and the cloud see.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTimer>

#include "core/tests/json_helpers.h"
#include "tests/support/wait.h"
#include "updates/cloud-follow/cloud_follow.h"
#include "updates/cloud-follow/registration_binding.h"
#include "updates/tests/server_client_fixture.h"

namespace {

using namespace orv::updates;
using orv::test::patched;

class CloudFollowObserveTest : public orv::test::ServerClientFixture {
protected:
    void SetUp() override {
        ServerClientFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        artifact_ = server_->addArtifact(300000, 1);
        const QJsonArray releases{orv::test::peerRelease({{"id", "r-120"},
                                                          {"version", "1.2.0"},
                                                          {"sha256", artifact_.sha256},
                                                          {"size", artifact_.size},
                                                          {"minAgentVersion", "1.1.0"}})};
        serve("/api/updates/v1/transitions?after=1", R"({"transitions":[]})");
        serve("/api/updates/v1/catalog/stable", catalog({{"releases", releases}}));
    }

    void TearDown() override {
        follow_.reset();
        client_.reset();
        ServerClientFixture::TearDown();
    }

    Config config() const {
        Config config = ClientFixture::config();
        config.installed.insert("agentVersion", "1.1.0");
        config.random = [] { return 0xFFFFFFFFu; };
        config.installedHealthy = [this] { return healthy_; };
        return config;
    }

    void start(Config config, std::function<bool()> policy = {}) {
        client_ = makeClient(std::move(config), transport_);
        follow_ = std::make_unique<CloudFollow>(
            *client_, [this] { return present_; }, clock_.wallMilliseconds(), clock_.monotonic(),
            nullptr, std::move(policy));
        changes_ = std::make_unique<QSignalSpy>(follow_.get(), &CloudFollow::statusChanged);
    }
    void start() { start(config()); }
    // The monotonic clock of a running collector, for timers left to fire by themselves.
    void startOnRealTime() {
        elapsed_.start();
        client_ = makeClient(config(), transport_);
        follow_ = std::make_unique<CloudFollow>(
            *client_, [this] { return present_; }, clock_.wallMilliseconds(),
            [this] { return clock_.monotonicMs() + elapsed_.elapsed(); }, nullptr,
            std::function<bool()>{});
        changes_ = std::make_unique<QSignalSpy>(follow_.get(), &CloudFollow::statusChanged);
    }

    void advance(qint64 ms) { clock_.advance(ms); }

    QJsonObject target(const QString& version, qint64 issuedAt) const {
        return {{"schema", 1},
                {"serverId", "srv-1"},
                {"collectorId", "col-1"},
                {"installationId", "inst-1"},
                {"keyId", "key-1"},
                {"version", version},
                {"revision", QString(40, 'a')},
                {"channel", "stable"},
                {"issuedAt", issuedAt},
                {"expiresAt", issuedAt + 120000}};
    }
    static QJsonObject binding() {
        return {{"installationId", "inst-1"}, {"serverUrl", "https://cloud.example.test"},
                {"serverId", "srv-1"},        {"collectorId", "col-1"},
                {"keyId", "key-1"},           {"credentialRef", "cred-1"}};
    }

    QString reason() const { return follow_->status().value("reason").toString(); }
    QString phase() const { return follow_->status().value("phase").toString(); }
    QTimer* expiryTimer() const { return follow_->findChild<QTimer*>(); }
    // The timer as if its time had come (the monotonic clock is the test's).
    void fireExpiryTimer() {
        expiryTimer()->start(0);
        orv::test::drainEvents();
    }
    // Whether the client would still take this context for a cloud-directed approval.
    bool clientFollows(const QJsonObject& target) {
        const auto answer = run([&](ClientCompletion done) {
            client_->approveCloudFollow(target, binding(), std::move(done));
        });
        return answer.ok() || answer.error().code != "stale-cloud-follow-target";
    }

    orv::test::UpdateServer::Artifact artifact_;
    QJsonObject present_ = binding();
    bool healthy_ = true;
    QElapsedTimer elapsed_;
    std::unique_ptr<Client> client_;
    std::unique_ptr<CloudFollow> follow_;
    std::unique_ptr<QSignalSpy> changes_;
};

TEST_F(CloudFollowObserveTest, ATargetLivesAtMostTwoMinutesFromItsFirstAcceptance) {
    // The download lasts as long as the test.
    server_->script(artifact_.path, {{"hold", QJsonObject{{"gate", "body"}}}});
    start();
    const qint64 issued = nowMs();
    const QJsonObject first = target("1.2.0", issued);
    follow_->observe(first, binding());
    EXPECT_EQ(changes_->count(), 1);
    EXPECT_EQ(reason(), "");
    EXPECT_EQ(follow_->status().value("desiredVersion"), "1.2.0");
    EXPECT_EQ(follow_->status().value("lastContact").toDouble(), double(issued));
    EXPECT_EQ(expiryTimer()->interval(), 120000);
    ASSERT_TRUE(orv::test::waitUntil([&] {
        return client_->status().value("operation").toObject().value("actor") ==
               "cloud-follow-policy";
    }));

    // Delivered again at 60 s: accepted, with no longer life.
    advance(60000);
    follow_->observe(first, binding());
    EXPECT_EQ(reason(), "");
    EXPECT_EQ(expiryTimer()->interval(), 60000);
    EXPECT_EQ(follow_->status().value("lastContact").toDouble(), double(issued + 60000));

    // A timer firing early changes nothing.
    fireExpiryTimer();
    EXPECT_EQ(follow_->status().value("desiredVersion"), "1.2.0");

    EXPECT_EQ(phase(), "downloading");
    advance(60000);
    EXPECT_EQ(phase(), "waiting");  // inactive before the timer clears it
    const int before = changes_->count();
    fireExpiryTimer();
    EXPECT_EQ(changes_->count(), before + 1);
    EXPECT_EQ(reason(), "cloud-target-unavailable");
    EXPECT_FALSE(follow_->status().contains("desiredVersion"));
    EXPECT_FALSE(clientFollows(first));

    // Its life is spent: observing it again is refused.
    follow_->observe(first, binding());
    EXPECT_EQ(reason(), "stale-cloud-follow-target");
}

// Left to itself, the expiry timer clears the target at its deadline, never before it and
// never not at all: a timer waking a little early would find the target alive and do nothing.
TEST_F(CloudFollowObserveTest, TheExpiryTimerEndsTheTargetByItself) {
    startOnRealTime();
    for (int round = 0; round < 4; ++round) {
        // Issued long enough ago that 1.5 s of its life are left.
        const QJsonObject shortLived = target("1.2.0", nowMs() - 118'500 + round);
        follow_->observe(shortLived, binding());
        // Accepted: a refusal clears the target and stops the timer. The reason is left out on
        // purpose: on a busy machine the download it started may fail within these 1.5 s.
        ASSERT_EQ(follow_->status().value("desiredVersion"), "1.2.0") << round;
        ASSERT_TRUE(expiryTimer()->isActive()) << round;
        const int before = changes_->count();
        EXPECT_TRUE(orv::test::waitUntil([&] {
            return !follow_->status().contains("desiredVersion");
        })) << round;
        EXPECT_GT(changes_->count(), before) << round;
        EXPECT_EQ(reason(), "cloud-target-unavailable") << round;
    }
}

TEST_F(CloudFollowObserveTest, RefusalsDropTheFollowedTarget) {
    struct Case {
        const char* name;
        qint64 wallShift;  // applied to the wall clock only, after the first acceptance
        qint64 issuedShift;
        QJsonObject target;  // empty: the 1.2.0 target issued at start + issuedShift
        QJsonObject binding;
        QString reason;
    };
    const qint64 t0 = kStart;
    const Case cases[] = {
        {"another target with the same issue time", 1000, 0, target("1.3.0", t0), binding(),
         "stale-cloud-follow-target"},
        {"an older target", 1000, -1000, {}, binding(), "stale-cloud-follow-target"},
        {"a binding that is not the present registration's",
         1000,
         1000,
         {},
         patched(binding(), {{"credentialRef", "cred-2"}}),
         "registration-changed"},
        {"a target not made for the binding", 1000, 1000,
         patched(target("1.2.0", t0 + 1000), {{"serverId", "srv-2"}}), binding(),
         "invalid-cloud-follow-target"},
        {"the wall clock set back below the last contact",
         -1000,
         -5000,
         {},
         binding(),
         "registration-changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        follow_.reset();
        client_.reset();
        clock_.set(QDateTime::fromMSecsSinceEpoch(t0, Qt::UTC));
        start();
        const QJsonObject first = target("1.2.0", t0);
        follow_->observe(first, binding());
        ASSERT_EQ(reason(), "");

        clock_.set(clock_.now().addMSecs(c.wallShift));
        if (c.wallShift < 0) {
            EXPECT_EQ(reason(), "stale-cloud-follow-target");  // inactive at once
        }
        const QJsonObject offered =
            c.target.isEmpty() ? target("1.2.0", t0 + c.issuedShift) : c.target;
        follow_->observe(offered, c.binding);
        EXPECT_EQ(reason(), c.reason);
        EXPECT_FALSE(follow_->status().contains("desiredVersion"));
        EXPECT_FALSE(clientFollows(first));
    }

    // The last accepted target survives an expiry: a replay is still refused afterwards.
    clock_.set(QDateTime::fromMSecsSinceEpoch(t0 + 2000, Qt::UTC));
    follow_->observe(target("1.2.0", t0 + 2000), binding());
    ASSERT_EQ(reason(), "");
    follow_->expire();
    EXPECT_EQ(reason(), "cloud-target-unavailable");
    follow_->observe(target("1.2.0", t0 + 2000), binding());
    EXPECT_EQ(reason(), "stale-cloud-follow-target");
}

TEST_F(CloudFollowObserveTest, AFailedApprovalBecomesTheReasonOnlyForItsOwnAcceptance) {
    start();
    follow_->observe(target("1.0.0", kStart), binding());  // behind the installed 1.1.0
    ASSERT_TRUE(orv::test::waitUntil([&] { return reason() == "cloud-version-behind"; }));
    EXPECT_EQ(changes_->count(), 2);
    EXPECT_EQ(phase(), "waiting");

    // An expiry before the answer keeps the expiry's reason.
    advance(1000);
    follow_->observe(target("1.0.0", kStart + 1000), binding());
    follow_->expire();
    orv::test::waitUntil([] { return false; }, 300);
    EXPECT_EQ(reason(), "cloud-target-unavailable");
}

TEST_F(CloudFollowObserveTest, ModeFollowsTheInstallationAndThePolicy) {
    present_ = {};
    start();
    EXPECT_EQ(follow_->status(), (QJsonObject{{"mode", "standalone"},
                                              {"currentVersion", "1.1.0"},
                                              {"phase", "waiting"},
                                              {"reason", "cloud-target-unavailable"},
                                              {"lastContact", 0}}));
    follow_.reset();
    client_.reset();

    bool policy = true;
    start(config(), [&] { return policy; });
    EXPECT_EQ(follow_->status().value("mode"), "automatic");
    // While cloud policy governs, no local approval is taken.
    EXPECT_EQ(approveNow(*client_, "r-120", artifact_.sha256, "local").error().code,
              "cloud-policy-required");
    policy = false;
    EXPECT_EQ(follow_->status().value("mode"), "standalone");
    follow_.reset();
    client_.reset();

    Config other = config();
    other.installed.insert("target", "other-target");
    start(other);
    follow_->observe(target("1.2.0", kStart), binding());
    EXPECT_EQ(changes_->count(), 0);
    EXPECT_EQ(follow_->status().value("mode"), "unsupported");
    EXPECT_EQ(reason(), "unsupported");
}

TEST_F(CloudFollowObserveTest, TheInstalledTargetVersionIsCurrentOnceHealthyOnItsChannel) {
    struct Case {
        bool healthy;
        QString channel;
        QString phase;
        QString reason;
    };
    const Case cases[] = {
        {false, "stable", "waiting", "health-pending"},
        {true, "", "waiting", "installed-channel-unverified"},
        {true, "beta", "waiting", "channel-mismatch"},
        {true, "stable", "current", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel.toStdString() + (c.healthy ? " healthy" : " unconfirmed"));
        follow_.reset();
        client_.reset();
        healthy_ = c.healthy;
        Config installed = config();
        installed.installedChannel = c.channel;
        start(installed);
        follow_->observe(target("1.1.0", nowMs()), binding());
        // The approval answers "current".
        ASSERT_TRUE(orv::test::waitUntil([&] { return changes_->count() == 2; }));
        EXPECT_EQ(phase(), c.phase);
        EXPECT_EQ(reason(), c.reason);
    }
}

TEST_F(CloudFollowObserveTest, AStoredOperationOfAnyActorShowsThroughAFollowedTarget) {
    struct Case {
        QString operationPhase;
        QString phase;
        QString reason;
    };
    const Case cases[] = {
        {"applying", "installing", ""},
        {"restarting", "restarting", ""},
        // The approval's refusal of the repeated target stays the reason.
        {"failed", "failed", "update-busy"},
        {"recovery-required", "recovery-required", "recovery-required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operationPhase.toStdString());
        follow_.reset();
        client_.reset();
        writeFile("operation.json", storedOperation(c.operationPhase));
        start();
        ASSERT_EQ(client_->status().value("operation").toObject().value("phase"), c.operationPhase);
        follow_->observe(target("1.2.0", nowMs()), binding());
        // The approval refuses the target while the stored operation stands.
        ASSERT_TRUE(orv::test::waitUntil([&] { return changes_->count() == 2; }));
        EXPECT_EQ(phase(), c.phase);
        EXPECT_EQ(reason(), c.reason);
    }
}

TEST_F(CloudFollowObserveTest, ARedeliveryDuringTheDownloadIsNoFailure) {
    // The download lasts as long as the test.
    server_->script(artifact_.path, {{"hold", QJsonObject{{"gate", "body"}}}});
    start();
    const QJsonObject followed = target("1.2.0", nowMs());
    follow_->observe(followed, binding());
    ASSERT_TRUE(orv::test::waitUntil([&] { return phase() == "downloading"; }, 20000));
    for (int i = 0; i < 2; ++i) {
        advance(5000);
        follow_->observe(followed, binding());
        orv::test::waitUntil([] { return false; }, 300);
        EXPECT_EQ(phase(), "downloading");
        EXPECT_EQ(reason(), "");
    }
}

}  // namespace
