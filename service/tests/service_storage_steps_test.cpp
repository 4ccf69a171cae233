// Forwarding and storage maintenance over real printers and cloud databases, with the
// registration played by the test and the clock, interval and budget injected.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>

#include "core/sealed_envelope.h"
#include "monitoring/monitor.h"
#include "service/tests/recording_cloud.h"
#include "service/tests/service_fixture.h"

namespace orv::test {
namespace {

const SecureBytes kKey(QByteArray(32, '\x07'));

QString isoAt(const QDateTime& time, qint64 offsetMs) {
    return time.addMSecs(offsetMs).toString(Qt::ISODateWithMs);
}

class StorageStepsTest : public ::testing::Test, public ServiceFixture {
protected:
    void SetUp() override {
        addPrinter("p1", "192.0.2.10", 161);
        expectOk(cloud->saveState({{"queueId", "queue-1"}}));
    }
    void enrol() {
        parts->registrationPart->credential =
            QJsonObject{{"key", QString::fromLatin1(kKey.toByteArray().toBase64())}};
    }
    // A reading of p1 taken `ago` before the service's now, queued for the cloud.
    void journal(qint64 agoMs) {
        expectOk(repository->recordSnapshot(sampleSnapshot("p1", isoAt(clock.now(), -agoMs)),
                                            sampleRegistration()));
    }
    qint64 stat(const Result<QJsonObject>& stats, const char* key) {
        return expectOk(Result<QJsonObject>(stats)).value(key).toInteger();
    }
    qint64 journalPending() { return stat(repository->forwardingStats(), "pending"); }
    qint64 outboxPending() { return stat(cloud->outboxStats(), "pending"); }

    std::shared_ptr<RecordingCloud> parts = std::make_shared<RecordingCloud>();
};

TEST_F(StorageStepsTest, JournalDrainsIntoTheOutboxOnceEnrolled) {
    auto service = makeService(parts, &recorder);
    for (int i = 3; i > 0; --i) journal(i * 1000);

    // Without a queue id nothing moves, and nothing is an error.
    expectOk(cloud->saveState({{"queueId", ""}}));
    service->start();
    drainEvents();
    EXPECT_EQ(journalPending(), 3);

    expectOk(cloud->saveState({{"queueId", "queue-1"}}));
    enrol();
    service->stop();
    service->start();
    ASSERT_TRUE(waitUntil([&] { return journalPending() == 0; }));
    EXPECT_EQ(outboxPending(), 3);
    // The sealed batches open with the registration's key.
    const QueuedEnvelope queued = expectOk(cloud->nextQueued("queue-1"));
    EXPECT_TRUE(openEnvelope(kKey, QJsonDocument::fromJson(queued.envelope).object()).ok());
}

TEST_F(StorageStepsTest, ForwardingWaitsWhileTheRegistrationIsBusy) {
    // Retries come at once, so that draining the event loop shows every one that is due.
    ServiceOptions prompt = options(parts);
    prompt.busyRetryMs = 0;
    CollectorService service(*repository, *cloud, *credentials, recorder, *transport, *ipc, prompt);
    enrol();
    journal(1000);
    parts->registrationPart->busy = true;
    service.start();
    ASSERT_TRUE(waitUntil([&] { return parts->registrationPart->busyChecks >= 3; }));
    EXPECT_EQ(journalPending(), 1);

    parts->registrationPart->busy = false;
    ASSERT_TRUE(waitUntil([&] { return outboxPending() == 1; }));

    // Stopped, a pending retry does nothing.
    journal(500);
    parts->registrationPart->busy = true;
    service.stop();
    const int checks = parts->registrationPart->busyChecks;
    drainEvents();
    EXPECT_EQ(parts->registrationPart->busyChecks, checks);
}

TEST_F(StorageStepsTest, AFailedForwardLeavesTheEntryAndStopsTheTimer) {
    auto service = makeService(parts, &recorder);
    journal(1000);
    // No registration credential.
    service->start();
    drainEvents();
    EXPECT_EQ(journalPending(), 1);
    EXPECT_EQ(outboxPending(), 0);
    EXPECT_EQ(expectOk(call("runtime.info")).value("storageError"), "credentials-unavailable");

    // A snapshot restarts forwarding.
    enrol();
    emit partOf<Monitor>(*service).snapshotRecorded({});
    ASSERT_TRUE(waitUntil([&] { return outboxPending() == 1; }));
}

TEST_F(StorageStepsTest, AReadingWhoseRouteCannotBeReadStaysLocal) {
    auto service = makeService(parts, &recorder);
    parts->registrationPart->route = sampleRegistration();
    parts->registrationPart->routeError = Error{"corrupt-data", "Invalid stored record"};
    recorder.autoAnswer = [&](const QJsonObject& config) -> Result<QJsonObject> {
        return sampleSnapshot(config.value("id").toString(), isoAt(clock.now(), 0));
    };
    service->start();
    ASSERT_TRUE(waitUntil([&] { return !expectOk(repository->latest("p1")).isEmpty(); }));
    EXPECT_EQ(expectOk(call("runtime.info")).value("storageError"), "corrupt-data");
    EXPECT_EQ(journalPending(), 0);

    parts->registrationPart->routeError.reset();
    ASSERT_TRUE(call("printers.refresh", {{"id", "p1"}}).ok());
    ASSERT_TRUE(waitUntil([&] { return journalPending() == 1; }));
}

TEST_F(StorageStepsTest, HourlyTickRemovesOldHistoryAndTrimsTheOutboxFirst) {
    constexpr qint64 kDay = 24LL * 60 * 60 * 1000;
    // Queues: two sealed batches in the outbox, three entries in the journal.
    journal(6 * kDay);
    journal(5 * kDay);
    for (int i = 0; i < 2; ++i) expectOk(repository->forwardPending(*cloud, kKey, "queue-1"));
    journal(3000);
    journal(2000);
    journal(1000);
    // History: a snapshot of 100 days ago with an event resolved then, one from yesterday with an
    // event still open.
    QJsonObject failing = sampleSnapshot("p1", isoAt(clock.now(), -100 * kDay));
    QJsonObject errors = failing.value("errors").toObject();
    errors.insert("bits", available(QJsonArray{errorEntry("bits:1", "No paper", "critical")},
                                    isoAt(clock.now(), -100 * kDay)));
    failing.insert("errors", errors);
    expectOk(repository->recordSnapshot(failing, {}));
    expectOk(repository->recordSnapshot(sampleSnapshot("p1", isoAt(clock.now(), -99 * kDay)), {}));
    QJsonObject open = failing;
    open.insert("attemptedAt", isoAt(clock.now(), -kDay));
    expectOk(repository->recordSnapshot(open, {}));
    const QString old =
        "SELECT COUNT(*) FROM snapshots WHERE observedAt<'" + isoAt(clock.now(), -90 * kDay) + "'";
    ASSERT_EQ(shell("printers.sqlite", old), "2");

    const qint64 outboxBytes = stat(cloud->outboxStats(), "bytes");
    const qint64 journalBytes = stat(repository->forwardingStats(), "bytes");
    ASSERT_GT(outboxBytes, 0);

    // Room for the outbox and a little over one journal entry: the two oldest entries go.
    ServiceOptions options = this->options(parts);
    options.maintenanceIntervalMs = 30;
    options.storageBudget = outboxBytes + journalBytes / 3 + journalBytes / 6;
    CollectorService service(*repository, *cloud, *credentials, recorder, *transport, *ipc,
                             options);
    service.start();
    ASSERT_TRUE(waitUntil([&] { return shell("printers.sqlite", old) == "0"; }));
    EXPECT_EQ(shell("printers.sqlite", "SELECT COUNT(*) FROM snapshots"), "6");
    EXPECT_EQ(shell("printers.sqlite", "SELECT COUNT(*) FROM events WHERE resolvedAt IS NULL"),
              "1");
    EXPECT_EQ(shell("printers.sqlite", "SELECT COUNT(*) FROM events"), "1");
    EXPECT_EQ(outboxPending(), 2);
    EXPECT_EQ(journalPending(), 1);
    EXPECT_EQ(stat(repository->forwardingStats(), "dropped"), 2);
}

TEST_F(StorageStepsTest, AFullOutboxLeavesTheJournalNoBudget) {
    journal(2000);
    expectOk(repository->forwardPending(*cloud, kKey, "queue-1"));
    journal(1000);
    ServiceOptions options = this->options(parts);
    options.storageBudget = stat(cloud->outboxStats(), "bytes") / 2;
    CollectorService service(*repository, *cloud, *credentials, recorder, *transport, *ipc,
                             options);
    // Every recorded snapshot runs the maintenance step.
    emit partOf<Monitor>(service).snapshotRecorded({});
    EXPECT_EQ(outboxPending(), 0);
    EXPECT_EQ(journalPending(), 0);
}

}  // namespace
}  // namespace orv::test
