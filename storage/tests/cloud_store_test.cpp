/*
 * Exercises CloudStore against a real SQLite file in a temporary directory, one fresh file per
 * test. Most checks go through the store's own methods; the sqlite helper reads or damages the
 * file from outside where the public interface cannot. Together the tests fix the rules for public
 * state, the single pending operation, and the outbox with its queues, limits and counters.
 * Expected errors are mostly compared whole, so a changed message fails a test as much as a
 * changed code does.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "storage/cloud_store.h"

namespace {

using orv::CloudStore;
using orv::Error;

// A separate process sees only what the store has committed. It needs the sqlite3 command at this
// path, and trimming takes off the newline that ends its output.
QString sqlite(const QString& path, const QString& sql) {
    QProcess process;
    process.start("/usr/bin/sqlite3", {path, sql});
    process.waitForFinished();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Changing only the payload gives a different envelope under the same batch id, which the conflict
// test needs.
QJsonObject envelope(const QString& batchId, const QString& payload = "p") {
    return {{"version", 1}, {"batchId", batchId}, {"ciphertext", payload}};
}

// The member order matters: path needs dir and store needs path. Destruction runs in reverse, so
// the store goes before its directory is removed.
class CloudStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path = dir.filePath("cloud.sqlite");
    CloudStore store{path};
};

TEST_F(CloudStoreTest, NewFileHasSchemaIdentityAndDefaults) {
    EXPECT_EQ(
        sqlite(path, "SELECT name FROM sqlite_master ORDER BY name"),
        "cloud_metadata\ncloud_outbox\ncloud_pending\ncloud_queue\ncloud_secret\ncloud_state\n"
        "sqlite_autoindex_cloud_metadata_1\nsqlite_autoindex_cloud_outbox_1");
    EXPECT_EQ(sqlite(path, "SELECT value FROM cloud_metadata WHERE key='nativeDropped'"), "0");
    const QString id = store.installationId().value();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                    .match(id)
                    .hasMatch())
        << id.toStdString();
    // A second store on the same file must report the same id, which shows that it is read from
    // the file and not made anew on each open.
    EXPECT_EQ(CloudStore(path).installationId().value(), id);

    const QJsonObject state = store.state().value();
    EXPECT_EQ(state.size(), 18);
    EXPECT_EQ(state["status"], "disconnected");
    EXPECT_EQ(state["schedule"].toObject()["timezone"], "Asia/Kuala_Lumpur");
    ASSERT_TRUE(
        store.saveState({{"enabled", true}, {"schedule", QJsonObject{{"start", "09:00"}}}}).ok());
    const QJsonObject saved = store.state().value();
    EXPECT_EQ(saved["enabled"], true);
    // Saving merges top-level members only: the given schedule replaces the default whole, so its
    // timezone is gone, while the untouched credentialMode keeps its default.
    EXPECT_EQ(saved["schedule"].toObject(), (QJsonObject{{"start", "09:00"}}));
    EXPECT_EQ(saved["credentialMode"], "unavailable");
}

TEST_F(CloudStoreTest, SecretMembersAreRefusedAtAnyDepth) {
    const Error secret{"secret-field", "Private credentials cannot be saved as public state"};
    const QJsonObject nested{{"bindings", QJsonArray{QJsonObject{{"token", "t"}}}}};
    EXPECT_EQ(store.saveState(nested).error(), secret);
    EXPECT_FALSE(store.state().value().contains("token"));
    // Names that merely contain or resemble a secret name, such as keyId, are allowed.
    EXPECT_TRUE(store.saveState({{"keyId", "k"}, {"credentialRef", "c"}}).ok());
    for (const char* name :
         {"token", "key", "password", "previousToken", "authKey", "privKey", "community"}) {
        EXPECT_TRUE(
            orv::containsSecretField(QJsonArray{QJsonObject{{"a", QJsonObject{{name, 1}}}}}))
            << name;
    }
    // The match is exact and case-sensitive, so neither "Token" nor "keys" counts.
    EXPECT_FALSE(orv::containsSecretField(QJsonObject{{"Token", 1}, {"keys", 2}}));
}

TEST_F(CloudStoreTest, PendingOperationLifecycle) {
    const Error invalid{"invalid-pending", "Invalid pending cloud operation"};
    // Refused because the input has no requestId; the next case has one but carries a password.
    EXPECT_EQ(store.savePending({{"input", QJsonObject{}}}).error(), invalid);
    EXPECT_EQ(
        store.savePending({{"input", QJsonObject{{"requestId", "r1"}, {"password", "x"}}}}).error(),
        invalid);
    const QJsonObject operation{{"input", QJsonObject{{"requestId", "r1"}}}, {"kind", "enrol"}};
    ASSERT_TRUE(store.savePending(operation).ok());
    EXPECT_EQ(store.pending().value(), operation);

    const Error stale{"stale-operation", "Pending setup changed"};
    EXPECT_EQ(store.clearPending("other").error(), stale);
    // The request id is right here, but the state holds a secret member. The check after it shows
    // that a refused commit leaves the pending operation in place.
    EXPECT_EQ(store.commitRegistration({{"authKey", "x"}}, "r1").error().code, "secret-field");
    EXPECT_EQ(store.pending().value(), operation);
    EXPECT_EQ(store.clearPending("r1").value(), (QJsonObject{{"cleared", true}}));
    // Clearing is not repeatable: once nothing is pending, even the right id is stale.
    EXPECT_EQ(store.clearPending("r1").error(), stale);
    EXPECT_TRUE(store.pending().value().isEmpty());

    ASSERT_TRUE(store.savePending(operation).ok());
    // A successful commit both saves the state and clears the pending operation, as the next two
    // checks show.
    EXPECT_EQ(store.commitRegistration({{"status", "active"}}, "r1").value()["status"], "active");
    EXPECT_EQ(store.state().value()["status"], "active");
    EXPECT_TRUE(store.pending().value().isEmpty());
}

TEST_F(CloudStoreTest, EnqueueIsIdempotentAndRefusesConflicts) {
    const QString created = "2026-05-01T10:00:00.000Z";
    EXPECT_EQ(store.enqueue(envelope("b1"), created, "qA").value(),
              (QJsonObject{{"batchId", "b1"}}));
    // Repeating the same envelope, time and queue succeeds without a second row, so a sender may
    // retry after an unclear outcome.
    EXPECT_EQ(store.enqueue(envelope("b1"), created, "qA").value(),
              (QJsonObject{{"batchId", "b1"}}));
    EXPECT_EQ(sqlite(path, "SELECT count(*) FROM cloud_outbox"), "1");
    const Error conflict{"batch-conflict", "Queued batch identity is already in use"};
    // The batch id stays bound to its first content and queue; changing either one is a conflict.
    EXPECT_EQ(store.enqueue(envelope("b1", "other"), created, "qA").error(), conflict);
    EXPECT_EQ(store.enqueue(envelope("b1"), created, "qB").error(), conflict);

    const Error invalid{"invalid-input", "Invalid queued envelope"};
    EXPECT_EQ(store.enqueue(envelope("b2"), created, QString(201, 'q')).error(), invalid);
    EXPECT_EQ(store.enqueue(envelope("b2"), created, "").error(), invalid);
    // A bare date is refused, as the creation time needs a time of day.
    EXPECT_EQ(store.enqueue(envelope("b2"), "2026-05-01", "qA").error(), invalid);
    EXPECT_EQ(store.enqueue({{"version", 1}}, created, "qA").error(), invalid);
    EXPECT_EQ(store.queued("b1").value(), envelope("b1"));
    EXPECT_TRUE(store.queued("none").value().isEmpty());
}

TEST_F(CloudStoreTest, NextQueuedKeepsQueuesApartAndStatsCountThem) {
    // The oldest row belongs to the other queue and a2 goes in before a1, so returning a1 shows
    // that the queue filters first and creation time, not insertion, decides the order.
    ASSERT_TRUE(store.enqueue(envelope("old-b"), "2026-05-01T09:00:00.000Z", "qB").ok());
    ASSERT_TRUE(store.enqueue(envelope("a2"), "2026-05-01T11:00:00.000Z", "qA").ok());
    ASSERT_TRUE(store.enqueue(envelope("a1"), "2026-05-01T10:00:00.000Z", "qA").ok());
    const orv::QueuedEnvelope next = store.nextQueued("qA").value();
    EXPECT_EQ(next.id, "a1");
    // QJsonObject keeps its keys sorted, hence batchId before version in the text.
    EXPECT_EQ(next.envelope, R"({"batchId":"a1","ciphertext":"p","version":1})");
    const orv::QueuedEnvelope none = store.nextQueued("qC").value();
    EXPECT_TRUE(none.id.isEmpty() && none.envelope.isEmpty());
    // Seen from qA, the one row of qB counts as quarantined.
    EXPECT_EQ(store.queueStats("qA").value(),
              (QJsonObject{{"pending", 2}, {"quarantined", 1}, {"dropped", 0}}));
    EXPECT_EQ(store.removeQueued("a1").value(), (QJsonObject{{"batchId", "a1"}}));
    // Removing a batch that is already gone still succeeds, unlike clearing a pending operation.
    EXPECT_EQ(store.removeQueued("a1").value(), (QJsonObject{{"batchId", "a1"}}));
    EXPECT_EQ(store.nextQueued("qA").value().id, "a2");
}

TEST_F(CloudStoreTest, TrimRemovesAgedThenOldestWithinBudget) {
    // The age limit is seven days, reaching back to 2026-04-24T00:00:00.000Z: "aged" is one
    // millisecond too old, while "edge" lies exactly on the limit and stays.
    ASSERT_TRUE(store.enqueue(envelope("aged"), "2026-04-23T23:59:59.999Z", "qA").ok());
    ASSERT_TRUE(store.enqueue(envelope("edge"), "2026-04-24T00:00:00.000Z", "qB").ok());
    ASSERT_TRUE(store.enqueue(envelope("new"), "2026-04-30T00:00:00.000Z", "qA").ok());
    const QString now = "2026-05-01T00:00:00.000Z";
    const qint64 all = store.outboxStats().value()["bytes"].toInteger();

    // The budget equals the current size, so only age can remove a row here.
    EXPECT_EQ(store.trimOutbox(now, all).value(), (QJsonObject{{"dropped", 1}}));
    EXPECT_EQ(store.queued("aged").value(), QJsonObject());
    const qint64 left = store.outboxStats().value()["bytes"].toInteger();
    EXPECT_EQ(store.trimOutbox(now, left).value(), (QJsonObject{{"dropped", 0}}));
    // One byte too few drops the oldest row, "edge", although it belongs to another queue than
    // "new": the budget covers the whole outbox.
    EXPECT_EQ(store.trimOutbox(now, left - 1).value(), (QJsonObject{{"dropped", 1}}));
    EXPECT_EQ(store.nextQueued("qA").value().id, "new");
    EXPECT_EQ(store.trimOutbox(now, 0).value(), (QJsonObject{{"dropped", 1}}));
    // The counter adds up over calls: one row by age, one by the tight budget and one by the zero
    // budget.
    EXPECT_EQ(store.outboxStats().value(),
              (QJsonObject{{"pending", 0}, {"bytes", 0}, {"dropped", 3}}));

    const Error invalid{"invalid-input", "Invalid retention options"};
    EXPECT_EQ(store.trimOutbox("yesterday", 10).error(), invalid);
    EXPECT_EQ(store.trimOutbox(now, -1).error(), invalid);
}

TEST_F(CloudStoreTest, DamagedRecordsReadAsCorrupt) {
    ASSERT_TRUE(store.enqueue(envelope("b1"), "2026-05-01T10:00:00.000Z", "qA").ok());
    // Three kinds of damage: valid JSON that is not an object, text that is not JSON, and a
    // missing row.
    sqlite(path,
           "UPDATE cloud_outbox SET envelope='[1]'; INSERT INTO cloud_state VALUES(1,'{');"
           "DELETE FROM cloud_metadata WHERE key='installationId'");
    const Error corrupt{"corrupt-data", "Invalid stored record"};
    EXPECT_EQ(store.queued("b1").error(), corrupt);
    EXPECT_EQ(store.state().error(), corrupt);
    // A lost installation id is reported rather than replaced by a new one.
    EXPECT_EQ(store.installationId().error(),
              (Error{"corrupt-data", "Installation identity unavailable"}));
}

}  // namespace
