// Update-status reports: when one is due, which repeats are dropped, the limits of the body, and
// the capped retries of failed reports.
#include <gtest/gtest.h>

#include "cloud/tests/sync_fixture.h"

namespace orv::test {
namespace {

const QString kReport = "POST /api/collectors/update-status";

// Passes every call on and counts the update-status sends and their answers as they happen.
class ReportTransport final : public CloudTransport {
public:
    struct Counts {
        int sent = 0;
        int answered = 0;
        std::vector<Result<QJsonObject>> results;
    };

    explicit ReportTransport(CloudTransport& inner) : inner_(inner) {}
    void request(orv::HttpMethod method, const QUrl& server, const QString& path,
                 const QByteArray& token, const QJsonObject& body, Completion done) override {
        inner_.request(method, server, path, token, body, std::move(done));
    }
    void postUpdateStatus(const QUrl& server, const QByteArray& token, const QJsonObject& status,
                          const QString& channel, Completion done) override {
        ++counts->sent;
        // The counts outlive this transport while the inner one answers "stopped" at its end.
        inner_.postUpdateStatus(server, token, status, channel,
                                [counts = counts, done = std::move(done)](Result<QJsonObject> r) {
                                    ++counts->answered;
                                    counts->results.push_back(r);
                                    done(std::move(r));
                                });
    }
    void cancelSupportRequest(const QString& id) override { inner_.cancelSupportRequest(id); }
    void postBytes(const QUrl& server, const QString& path, const QByteArray& token,
                   const QByteArray& body, Completion done) override {
        inner_.postBytes(server, path, token, body, std::move(done));
    }

    std::shared_ptr<Counts> counts = std::make_shared<Counts>();

private:
    CloudTransport& inner_;
};

QJsonObject report(const QString& phase = "waiting") {
    return {{"schema", 1},
            {"installedVersion", "1.4.0"},
            {"desiredVersion", QJsonValue()},
            {"phase", phase},
            {"reason", "none"},
            {"capability", 1}};
}

// A report whose compact text has exactly that many bytes.
QJsonObject reportOfSize(qsizetype bytes) {
    QJsonObject sized = report();
    sized["reason"] = "";
    const qsizetype base = QJsonDocument(sized).toJson(QJsonDocument::Compact).size();
    sized["reason"] = QString(bytes - base, 'r');
    return sized;
}

// The contact transport counts the reports that share it; the status comes from `status`.
class UpdateStatusTest : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        if (HasFatalFailure()) return;
        contact = std::make_unique<ReportTransport>(client);
        makeSync(*contact);
        status = report();
        channel = "stable";
        install(nullptr);
    }

    void install(CloudTransport* transport) {
        sync->setUpdateStatusSource([this] { return status; }, [this] { return channel; },
                                    transport);
    }

    ReportTransport::Counts& reports() { return *contact->counts; }

    // Waits for every report sent to be answered, then for what the answers post.
    void settle() {
        ASSERT_TRUE(waitUntil([&] { return reports().answered == reports().sent; }));
        drainEvents();
    }

    // A contact outside today's window: it ends {"deferred":true}, a success.
    Outcome deferredContact() {
        cloud->script(
            kCheck,
            {{"json", QJsonObject{{"status", "active"},
                                  {"configuration",
                                   QJsonObject{{"schedule",
                                                QJsonObject{{"start", "06:00"},
                                                            {"end", "07:00"},
                                                            {"timezone", "Europe/Berlin"}}}}}}}},
            1);
        Outcome outcome = syncNow();
        EXPECT_EQ(outcome.value(), QJsonObject({{"deferred", true}}));
        return outcome;
    }

    // The registration as a re-enrolment under a new key leaves it, token unchanged.
    void rekey() {
        registration["keyId"] = "key-rotated";
        ASSERT_TRUE(
            credentials
                ->write(kCredential,
                        SecureBytes(QJsonDocument(registration).toJson(QJsonDocument::Compact)))
                .ok());
        change({{"keyId", "key-rotated"}});
    }

    int retryInterval() const {
        const QTimer* timer = sync->findChild<QTimer*>("updateStatusRetryTimer");
        return timer && timer->isActive() ? timer->interval() : -1;
    }

    // What the retry timer does when it runs out, without waiting for it. Waits for the report it
    // sends: a fast failure can re-arm the timer before a poll would see it stopped.
    void fireRetry() {
        const int before = reports().sent;
        sync->findChild<QTimer*>("updateStatusRetryTimer")->start(0);
        ASSERT_TRUE(waitUntil([&] { return reports().sent > before; }));
    }

    std::unique_ptr<ReportTransport> contact;
    QJsonObject status;
    QString channel;
};

TEST_F(UpdateStatusTest, OneReportAfterASuccessfulContact) {
    deferredContact();
    settle();
    const QJsonArray sent = cloud->requests(kReport);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0]["body"].toString().toUtf8(),
              QJsonDocument(report()).toJson(QJsonDocument::Compact));
    EXPECT_EQ(sent[0]["headers"]["X-Harborlamp-Installed-Channel"], "stable");
    EXPECT_EQ(sent[0]["headers"]["Authorization"], "Bearer " + QString::fromUtf8(token));
    ASSERT_EQ(reports().results.size(), 1u);
    EXPECT_TRUE(reports().results[0].ok());
    EXPECT_EQ(retryInterval(), -1);

    // The same status again through the update side's change signal.
    sync->reportUpdateStatus(false);
    drainEvents();
    EXPECT_EQ(reports().sent, 1);

    // A contact repeats it, though not within a second of the last report (999 ms holds it,
    // 1,000 ms does not).
    clock.advance(5'000);
    deferredContact();
    settle();
    EXPECT_EQ(reports().sent, 2);
    clock.advance(999);
    deferredContact();
    settle();
    EXPECT_EQ(reports().sent, 2);
    clock.advance(1);
    deferredContact();
    settle();
    EXPECT_EQ(reports().sent, 3);
    // A clock set back below the last report does not hold the repeat.
    clock.advance(-60'000);
    deferredContact();
    settle();
    EXPECT_EQ(reports().sent, 4);

    // A changed status goes out through the change signal at once.
    status = report("downloading");
    sync->reportUpdateStatus(false);
    settle();
    EXPECT_EQ(reports().sent, 5);
    // So does the same status under another registration.
    rekey();
    sync->reportUpdateStatus(false);
    settle();
    EXPECT_EQ(reports().sent, 6);

    // A failed contact reports nothing.
    cloud->script(kCheck, {{"status", 500}}, 1);
    clock.advance(5'000);
    EXPECT_FALSE(syncNow().code().isEmpty());
    drainEvents();
    EXPECT_EQ(reports().sent, 6);
    EXPECT_EQ(cloud->requests(kReport).size(), 6);
}

TEST_F(UpdateStatusTest, AStatusChangedInFlightFollowsTheReply) {
    cloud->script(kReport, {{"delay", 0.3}}, 1);
    sync->reportUpdateStatus(false);
    EXPECT_EQ(reports().sent, 1);
    status = report("installing");
    // At most one report is in flight.
    sync->reportUpdateStatus(false);
    EXPECT_EQ(reports().sent, 1);
    ASSERT_TRUE(waitUntil([&] { return reports().sent == 2; }));
    settle();
    const QJsonArray sent = cloud->requests(kReport);
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(QJsonDocument::fromJson(sent[1]["body"].toString().toUtf8()).object(),
              report("installing"));
}

TEST_F(UpdateStatusTest, WhatIsNeverSent) {
    const struct {
        const char* name;
        QJsonObject status;
        QString channel;
        QJsonObject changes;  // to the stored cloud state
        bool busy;            // the registration's busy lock is held
        bool sent;
        int retryMs;  // -1: none
    } cases[] = {
        {"8,192 bytes", reportOfSize(8192), "preview", {}, false, true, -1},
        {"8,193 bytes", reportOfSize(8193), "", {}, false, false, -1},
        {"7 keys",
         [] {
             auto s = report();
             s["extra"] = 1;
             return s;
         }(),
         "",
         {},
         false,
         false,
         -1},
        {"5 keys",
         [] {
             auto s = report();
             s.remove("capability");
             return s;
         }(),
         "",
         {},
         false,
         false,
         -1},
        // Refused by the transport without sending: retried like any failure.
        {"unknown channel", report(), "beta", {}, false, true, 60'000},
        {"not active", report(), "", {{"status", "suspended"}}, false, false, -1},
        {"not allowed", report(), "", {{"accessState", "denied"}}, false, false, -1},
        {"signed out of the update target",
         report(),
         "",
         {{"updateTargetSignedOut", true}},
         false,
         false,
         -1},
        {"a contact or cloud setup runs", report(), "", {}, true, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SetUp());
        status = c.status;
        channel = c.channel;
        change(c.changes);
        if (c.busy) {
            ASSERT_TRUE(manager->tryAcquire());
        }
        sync->reportUpdateStatus(false);
        settle();
        if (c.busy) manager->release();
        EXPECT_EQ(reports().sent, c.sent ? 1 : 0);
        EXPECT_EQ(cloud->requests(kReport).size(), c.sent && c.retryMs == -1 ? 1 : 0);
        EXPECT_EQ(retryInterval(), c.retryMs);
    }
}

TEST_F(UpdateStatusTest, FailedReportsAreRetriedWithACappedBackOff) {
    cloud->script(kReport, {{"status", 500}});
    sync->reportUpdateStatus(false);
    settle();
    ASSERT_EQ(reports().results.size(), 1u);
    EXPECT_EQ(reports().results[0].error().code, "http-500");
    for (const int expected : {60'000, 120'000, 240'000, 300'000, 300'000}) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(retryInterval(), expected);
        // Triggers wait for the retry timer.
        sync->reportUpdateStatus(false);
        EXPECT_EQ(reports().sent, int(reports().results.size()));
        ASSERT_NO_FATAL_FAILURE(fireRetry());
        settle();
    }
    EXPECT_EQ(reports().sent, 6);

    // Success ends the retries and the back-off starts again from a minute.
    cloud->unscript(kReport);
    ASSERT_NO_FATAL_FAILURE(fireRetry());
    settle();
    EXPECT_EQ(reports().sent, 7);
    EXPECT_EQ(retryInterval(), -1);
    cloud->script(kReport, {{"status", 503}}, 1);
    status = report("downloading");
    sync->reportUpdateStatus(false);
    settle();
    EXPECT_EQ(retryInterval(), 60'000);

    // A collector no longer allowed stops retrying.
    cloud->script(kReport, {{"status", 500}, {"delay", 0.3}}, 1);
    ASSERT_NO_FATAL_FAILURE(fireRetry());
    change({{"accessState", "denied"}});
    settle();
    EXPECT_EQ(reports().sent, 9);
    EXPECT_EQ(retryInterval(), -1);
}

TEST_F(UpdateStatusTest, RepliesToAnEarlierSourceOrRegistrationAreIgnored) {
    enum class Meanwhile { NewProviders, Stopped, ReEnrolled, OtherKey };
    const struct {
        const char* name;
        int replyStatus;
        Meanwhile meanwhile;
    } cases[] = {
        {"new providers, failed reply", 500, Meanwhile::NewProviders},
        {"stopped, failed reply", 500, Meanwhile::Stopped},
        {"re-enrolled, successful reply", 200, Meanwhile::ReEnrolled},
        {"another key stored, successful reply", 200, Meanwhile::OtherKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SetUp());
        cloud->script(kReport, {{"status", c.replyStatus}, {"delay", 0.3}}, 1);
        sync->reportUpdateStatus(false);
        ASSERT_EQ(reports().sent, 1);
        switch (c.meanwhile) {
            case Meanwhile::NewProviders:
                install(nullptr);
                break;
            case Meanwhile::Stopped:
                sync->stop();
                break;
            case Meanwhile::ReEnrolled:
                emit manager->authorityChanged();
                break;
            case Meanwhile::OtherKey:
                rekey();
                break;
        }
        settle();
        EXPECT_EQ(retryInterval(), -1);
        // Nothing was acknowledged for the current source: the same status goes out again.
        sync->reportUpdateStatus(false);
        settle();
        EXPECT_EQ(reports().sent, 2);
        EXPECT_TRUE(reports().results[1].ok());
    }
}

TEST_F(UpdateStatusTest, ReportsGoThroughTheirOwnTransportWhenGiven) {
    CloudClient ownClient{false};
    ReportTransport own(ownClient);
    install(&own);
    deferredContact();
    ASSERT_TRUE(waitUntil([&] { return own.counts->answered == 1; }));
    drainEvents();
    EXPECT_EQ(own.counts->sent, 1);
    EXPECT_EQ(reports().sent, 0);
    EXPECT_EQ(cloud->requests(kReport).size(), 1);

    // Without providers nothing is reported.
    sync->setUpdateStatusSource({}, {}, nullptr);
    status = report("installing");
    sync->reportUpdateStatus(false);
    drainEvents();
    EXPECT_EQ(own.counts->sent + reports().sent, 1);
    sync.reset();
}

}  // namespace
}  // namespace orv::test
