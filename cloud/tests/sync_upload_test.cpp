// The upload phase of a scheduled contact inside the window: queued batches posted one by one
// and removed on their receipt, and what the contact records when it ends.
#include <gtest/gtest.h>

#include <QUuid>

#include "cloud/tests/sync_fixture.h"
#include "core/sealed_envelope.h"

namespace orv::test {
namespace {

const QString kTelemetry = "POST /api/telemetry";

class UploadTest : public SyncTest {
protected:
    // Inside today's window: the check-in is answered active with 06:00 to 17:00 in Berlin.
    void answerInWindow() {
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
};

TEST_F(UploadTest, QueuedBatchesGoOutOneByOneAndLeaveOnTheirReceipt) {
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
    EXPECT_EQ(state["lastSync"], iso(kMonday));
    EXPECT_EQ(state["lastUpload"], iso(kMonday));
    EXPECT_EQ(state["nextSync"], iso(kTuesdayPlan.addSecs(-2 * 3600)));
    EXPECT_TRUE(state["error"].isNull());
    EXPECT_EQ(state["failures"], 0);
    EXPECT_TRUE(sync->lastError().isEmpty());
}

TEST_F(UploadTest, AReceiptForAnotherBatchKeepsItQueued) {
    const QString batch = queue({{"readings", 1}}, kMonday.addSecs(-60));
    answerInWindow();
    cloud->script(kTelemetry, {{"json", QJsonObject{{"batchId", "another"}}}}, 1);
    const Outcome outcome = syncNow();
    EXPECT_EQ(outcome.code(), "invalid-receipt");
    EXPECT_EQ(outcome.message(), "Server did not acknowledge the uploaded batch");
    EXPECT_EQ(queued(), 1);
    EXPECT_EQ(unwrap(store->nextQueued(registration["collectorId"].toString())).id, batch);
    EXPECT_EQ(stored()["failures"], 1);
}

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
        change({{"bindings", c.bindings},
                {"lastSync", future},
                {"lastUpload", iso(kMonday.addDays(-3))}});
        answerInWindow();
        const Outcome outcome = syncNow();
        EXPECT_EQ(outcome.code(), c.code);
        const QJsonObject state = stored();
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

}  // namespace
}  // namespace orv::test
