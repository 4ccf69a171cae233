// The upload phase of a scheduled contact inside the window: queued batches posted one by one
// and removed on their receipt, and what the contact records when it ends.
#include <gtest/gtest.h>

#include <set>

#include "cloud/tests/sync_fixture.h"
#include "storage/tests/repository_fixture.h"

namespace orv::test {
namespace {

const QString kTelemetry = "POST /api/telemetry";

// Feeds both places where readings wait: journal() fills the forwarding journal in the repository,
// and the inherited queue() puts finished batches in the outbox. A contact started with syncNow()
// moves journal readings to the outbox and posts from there.
class UploadTest : public SyncTest {
protected:
    // A fatal failure in the base SetUp() returns from that function alone, so it is checked here
    // before the repository is used. The table tests call SetUp() again for each case, which keeps
    // batches, failure counts and received requests of one case out of the next.
    void SetUp() override {
        SyncTest::SetUp();
        if (HasFatalFailure()) return;
        expectOk(repository->savePrinter(printerConfig("p1", "192.0.2.10", 161), "printer_p1"));
    }
    // Inside today's window: the check-in is answered active with 06:00 to 17:00 in Berlin.
    void answerInWindow() {
        // The answer is scripted for a single request, so a test with two contacts has to call
        // this before each of them.
        cloud->script(
            kCheck,
            {{"json", QJsonObject{{"status", "active"},
                                  {"configuration",
                                   QJsonObject{{"schedule",
                                                QJsonObject{{"start", "06:00"},
                                                            {"end", "17:00"},
                                                            {"timezone", "Europe/Berlin"}}}}}}}},
            1);
    }
    // A reading of p1 taken `agoMs` before now, recorded into the forwarding journal for the
    // registration's printer s1.
    void journal(qint64 agoMs) {
        // The identity is copied from `registration` at the time of the call, so changes made to
        // it later do not reach entries already recorded.
        QJsonObject identity{{"version", 1}};
        for (const char* key : {"serverId", "customerId", "collectorId", "keyId"}) {
            identity[key] = registration[key];
        }
        // The queue id is the collector's id, the same one nextQueued() is asked for. The time,
        // kMonday minus agoMs, comes back as attemptedAt in the uploaded payload, and the tests
        // tell readings apart by it.
        expectOk(repository->recordSnapshot(sampleSnapshot("p1", iso(kMonday.addMSecs(-agoMs))),
                                            {{"identity", identity},
                                             {"queueId", registration["collectorId"]},
                                             {"serverPrinterId", "s1"}}));
    }
    qint64 journalStat(const char* key) const {
        // A key missing from the statistics reads as 0, so a misspelled one would let a comparison
        // with 0 pass.
        return unwrap(repository->forwardingStats()).value(key).toInteger();
    }
    qint64 outboxBytes() const { return unwrap(store->outboxStats()).value("bytes").toInteger(); }
};

TEST_F(UploadTest, QueuedBatchesGoOutOneByOneAndLeaveOnTheirReceipt) {
    // Queued oldest first, 120 s and 60 s before the contact. The cloud must receive them in that
    // order.
    const QString first = queue({{"readings", 1}}, kMonday.addSecs(-120));
    const QString second = queue({{"readings", 2}}, kMonday.addSecs(-60));
    answerInWindow();
    const Outcome outcome = syncNow();
    EXPECT_EQ(outcome.value(), QJsonObject({{"synced", true}, {"uploadedBatches", 2}}));
    const QJsonArray received = cloud->telemetry();
    ASSERT_EQ(received.size(), 2);
    EXPECT_EQ(received[0]["batchId"], first);
    EXPECT_EQ(received[0]["payload"], QJsonObject({{"readings", 1}}));
    EXPECT_EQ(received[1]["batchId"], second);
    EXPECT_EQ(queued(), 0);
    const QJsonObject state = stored();
    // The test clock stands still during the contact, so sync and upload are recorded with the
    // same time.
    EXPECT_EQ(state["lastSync"], iso(kMonday));
    EXPECT_EQ(state["lastUpload"], iso(kMonday));
    // Tied to the window in answerInWindow(): another start or end there shifts the planned time
    // and with it this offset.
    EXPECT_EQ(state["nextSync"], iso(kTuesdayPlan.addSecs(-2 * 3600)));
    EXPECT_TRUE(state["error"].isNull());
    EXPECT_EQ(state["failures"], 0);
    EXPECT_TRUE(sync->lastError().isEmpty());
}

TEST_F(UploadTest, AReceiptForAnotherBatchKeepsItQueued) {
    const QString batch = queue({{"readings", 1}}, kMonday.addSecs(-60));
    answerInWindow();
    // The post itself succeeds and just the batchId in the answer differs, so a successful answer
    // alone must not remove a batch.
    cloud->script(kTelemetry, {{"json", QJsonObject{{"batchId", "another"}}}}, 1);
    const Outcome outcome = syncNow();
    EXPECT_EQ(outcome.code(), "invalid-receipt");
    EXPECT_EQ(outcome.message(), "Server did not acknowledge the uploaded batch");
    EXPECT_EQ(queued(), 1);
    // The batch stays under its old id, so a later contact can send it again as the same batch.
    EXPECT_EQ(unwrap(store->nextQueued(registration["collectorId"].toString())).id, batch);
    EXPECT_EQ(stored()["failures"], 1);
}

// A contact with nothing to send succeeds when no printer is bound, but fails when bound printers
// have no readings.
TEST_F(UploadTest, NothingToUpload) {
    const struct {
        const char* name;
        QJsonArray bindings;
        QString code;  // empty: synced with nothing uploaded
    } cases[] = {
        {"no printers bound", {}, ""},
        {"bound printers without readings",
         {QJsonObject{{"localPrinterId", "p1"}, {"printerId", "s1"}, {"identity", "10.0.0.1:161"}}},
         "no-readings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SetUp());
        const QString future = iso(kMonday.addSecs(3600));
        // lastSync lies an hour ahead of the clock and lastUpload three days back, so writing the
        // current time to either would show.
        change({{"bindings", c.bindings},
                {"lastSync", future},
                {"lastUpload", iso(kMonday.addDays(-3))}});
        answerInWindow();
        const Outcome outcome = syncNow();
        // The code is empty on success, so this comparison covers both cases.
        EXPECT_EQ(outcome.code(), c.code);
        const QJsonObject state = stored();
        // No batch was acknowledged, so lastUpload keeps its old value even when the contact
        // counts as synced.
        EXPECT_EQ(state["lastUpload"], iso(kMonday.addDays(-3)));
        if (c.code.isEmpty()) {
            EXPECT_EQ(outcome.value(), QJsonObject({{"synced", true}, {"uploadedBatches", 0}}));
            // The recorded sync time never moves back.
            EXPECT_EQ(state["lastSync"], future);
        } else {
            EXPECT_EQ(state["failures"], 1);
            EXPECT_EQ(retryDelay(), 75'000);
        }
    }
}

TEST_F(UploadTest, JournalReadingsAreSealedOneATurnAndUploaded) {
    // Recorded oldest first, at 3, 2 and 1 seconds before the contact.
    for (const qint64 ago : {3000, 2000, 1000}) journal(ago);
    ASSERT_EQ(journalStat("pending"), 3);
    // What the journal holds each time the event loop comes round during the contact.
    std::set<qint64> seen;
    QTimer sampler;
    // An interval of 0 fires whenever the event loop comes round. Moving one reading a turn leaves
    // 2 and then 1 pending between turns, while a drain within one turn would never show those
    // values.
    QObject::connect(&sampler, &QTimer::timeout, [&] { seen.insert(journalStat("pending")); });
    sampler.start(0);
    answerInWindow();
    const Outcome outcome = syncNow();
    sampler.stop();
    EXPECT_EQ(outcome.value(), QJsonObject({{"synced", true}, {"uploadedBatches", 3}}));
    EXPECT_EQ(journalStat("pending"), 0);
    EXPECT_EQ(queued(), 0);
    EXPECT_TRUE(seen.count(2) && seen.count(1)) << "the journal was drained in one go";
    const QJsonArray received = cloud->telemetry();
    ASSERT_EQ(received.size(), 3);
    // Each reading travels in a batch of its own. For i = 0, 1 and 2 the expected times are 3000,
    // 2000 and 1000 ms before kMonday, so the journal's order survives.
    for (qsizetype i = 0; i < received.size(); ++i) {
        SCOPED_TRACE(i);
        const QJsonArray readings = received[i]["payload"]["readings"].toArray();
        ASSERT_EQ(readings.size(), 1);
        EXPECT_EQ(readings[0]["printerId"], "s1");
        EXPECT_EQ(readings[0]["snapshot"]["attemptedAt"], iso(kMonday.addMSecs(-3000 + i * 1000)));
    }
}

TEST_F(UploadTest, ADrainFailingPartWayKeepsWhatItMovedAndWhatItDidNot) {
    for (const qint64 ago : {3000, 2000, 1000}) journal(ago);
    // Once the first reading is in the outbox, the registration credential loses its upload
    // key, so that the second step fails.
    QJsonObject keyless = registration;
    keyless.remove("key");
    QTimer saboteur;
    QObject::connect(&saboteur, &QTimer::timeout, [&] {
        // The count falls from 3 to 2 once the first reading has moved. Until then the timer just
        // polls.
        if (journalStat("pending") != 2) return;
        // Stopped before the write, so the credential is replaced once and not on each further
        // turn.
        saboteur.stop();
        EXPECT_TRUE(credentials
                        ->write(kCredential,
                                SecureBytes(QJsonDocument(keyless).toJson(QJsonDocument::Compact)))
                        .ok());
    });
    saboteur.start(0);
    answerInWindow();
    const Outcome outcome = syncNow();
    // Needed even if the timer never struck: two readings are pending when the second contact
    // starts, and a timer still running would take the key away again.
    saboteur.stop();
    ASSERT_FALSE(outcome.code().isEmpty());
    // The failed step leaves its reading pending and not quarantined, because the credential was
    // at fault and not the reading. The reading moved earlier stays in the outbox.
    EXPECT_EQ(queued(), 1);
    EXPECT_EQ(journalStat("pending"), 2);
    EXPECT_EQ(journalStat("quarantined"), 0);
    // Posting waits until the drain has finished, so the batch already in the outbox is not sent
    // either.
    EXPECT_TRUE(cloud->requests(kTelemetry).isEmpty());
    const QJsonObject state = stored();
    EXPECT_EQ(state["lastErrorCode"], outcome.code());
    EXPECT_EQ(state["error"], outcome.message());
    // A failure on this side is no refusal by the cloud: access stays allowed and the normal
    // back-off applies.
    EXPECT_EQ(state["accessState"], "allowed");
    EXPECT_EQ(state["failures"], 1);
    EXPECT_EQ(retryDelay(), 75'000);
    EXPECT_TRUE(state["lastSync"].isNull());

    // With the key back, the next contact sends the moved reading and the two left behind.
    ASSERT_TRUE(credentials
                    ->write(kCredential,
                            SecureBytes(QJsonDocument(registration).toJson(QJsonDocument::Compact)))
                    .ok());
    answerInWindow();
    // Three batches: the one sealed before the failure and the two sealed now. The older one goes
    // first, so the readings still arrive in order of time.
    EXPECT_EQ(syncNow().value(), QJsonObject({{"synced", true}, {"uploadedBatches", 3}}));
    EXPECT_EQ(journalStat("pending"), 0);
    const QJsonArray received = cloud->telemetry();
    ASSERT_EQ(received.size(), 3);
    for (qsizetype i = 0; i < received.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(received[i]["payload"]["readings"][0]["snapshot"]["attemptedAt"],
                  iso(kMonday.addMSecs(-3000 + i * 1000)));
    }
}

TEST_F(UploadTest, TheOutboxIsTrimmedBeforeTheJournal) {
    // Batches larger than the whole journal, so that only the order decides what stays.
    const QString bulk(8000, 'x');
    // Both batches carry the same 8000 characters, so they are about the same size and the budget
    // below has room for one of them.
    queue({{"readings", bulk}}, kMonday.addSecs(-120));
    const qint64 older = outboxBytes();
    const QString newer = queue({{"readings", bulk}}, kMonday.addSecs(-60));
    journal(2000);
    journal(1000);
    ASSERT_LT(journalStat("bytes"), older);
    // Room for the newer batch and less than one journal entry.
    sync->setStorageBudget(outboxBytes() - older + 10);
    // The budget is now the newer batch plus 10 bytes. With the outbox trimmed first, the older
    // batch goes, the newer one fits and the journal is left 10 bytes, so both readings are
    // dropped. With the journal first, it would fit whole and leave too little for the newer
    // batch.
    answerInWindow();
    const Outcome outcome = syncNow();
    EXPECT_EQ(outcome.value(), QJsonObject({{"synced", true}, {"uploadedBatches", 1}}));
    const QJsonArray received = cloud->telemetry();
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0]["batchId"], newer);
    EXPECT_EQ(journalStat("pending"), 0);
    EXPECT_EQ(journalStat("dropped"), 2);
    EXPECT_EQ(queued(), 0);
}

TEST_F(UploadTest, PrinterSupportNeverHoldsUpTheUploadUnlessTheCloudRefuses) {
    const struct {
        const char* name;
        Result<QJsonObject> refreshed;
        QString code;  // empty: the batch is uploaded
        QString accessState;
    } cases[] = {
        {"refreshed", QJsonObject{{"refreshed", true}}, "", "allowed"},
        {"skipped", QJsonObject{{"skipped", true}}, "", "allowed"},
        {"network failure", Error{"network", "Cloud service unreachable"}, "", "allowed"},
        {"server error", Error{"http-500", "Cloud service error"}, "", "allowed"},
        {"forbidden", Error{"http-403", "Forbidden"}, "http-403", "denied"},
        {"signed out", Error{"http-401", "Unauthorized"}, "http-401", "reauth-required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SetUp());
        int refreshes = 0;
        sync->setPrinterSupportHandler([&](SyncPart::Completion done) {
            ++refreshes;
            // The grant's refresh answers later, like a request of its own.
            QTimer::singleShot(0, [done, result = c.refreshed] { done(result); });
        });
        queue({{"readings", 1}}, kMonday.addSecs(-60));
        answerInWindow();
        const Outcome outcome = syncNow();
        // One contact asks for one refresh, whatever the result: a failed refresh is not repeated
        // before the upload.
        EXPECT_EQ(refreshes, 1);
        EXPECT_EQ(outcome.code(), c.code);
        // A network failure or http-500 is passed over and the batch goes out. http-403 and
        // http-401 end the contact with the batch still queued, and they set different access
        // states: denied and reauth-required.
        EXPECT_EQ(cloud->telemetry().size(), c.code.isEmpty() ? 1 : 0);
        EXPECT_EQ(queued(), c.code.isEmpty() ? 0 : 1);
        const QJsonObject state = stored();
        EXPECT_EQ(state["accessState"], c.accessState);
        if (!c.code.isEmpty()) {
            EXPECT_EQ(state["lastErrorCode"], c.code);
            EXPECT_EQ(state["failures"], 0) << "no back-off for a refused registration";
        }
    }
}

}  // namespace
}  // namespace orv::test
