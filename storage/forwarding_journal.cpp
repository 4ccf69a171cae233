/*
 * Moves journaled readings into the cloud store, one row for each forwardPending call, oldest
 * first. A row is sealed and enqueued before it is deleted, so a stop in between leaves it
 * pending, and the next call finds its batch already queued and compares the two instead of
 * queuing it twice. Rows that cannot be sent are marked quarantined, which takes them out of the
 * selection but leaves them in the table. Trimming bounds the table by age and by size and adds
 * what it removes to a counter that the statistics report.
 */
#include <sqlite3.h>

#include <optional>

#include "core/headers/guard.h"
#include "core/sealed_envelope.h"
#include "core/stored_object.h"
#include "storage/cloud_store.h"
#include "storage/repository_impl.h"
#include "storage/retention_cutoff.h"

namespace orv {
namespace {

// Seven days, 604,800,000 ms, counted back from the time given to trimForwarding.
constexpr qint64 kRetentionMs = 7LL * 24 * 60 * 60 * 1000;
// isPermanentFailure blames a row for an invalid envelope only when the key has this length.
constexpr std::size_t kUploadKeyBytes = 32;

// Rows with the same created text are taken in rowid order, so repeated calls settle on the same
// row until it is deleted or quarantined. An empty object means nothing is pending.
QJsonObject oldestPending(sqlite3* db) {
    auto row = prepareStatement(db,
                                "SELECT batchId,queueId,created,identity,payload FROM "
                                "forwarding_journal WHERE status='pending' ORDER BY created,rowid "
                                "LIMIT 1");
    if (!stepStatement(row)) return {};
    return {{"batchId", columnText(row, 0)},
            {"queueId", columnText(row, 1)},
            {"created", columnText(row, 2)},
            {"identity", parseStoredObject(columnBytes(row, 3))},
            {"payload", parseStoredObject(columnBytes(row, 4))}};
}

// For statements with exactly one placeholder and no result rows; a single step runs them to
// completion.
void runOn(sqlite3* db, const char* sql, const QVariant& parameter) {
    auto statement = prepareStatement(db, sql);
    bindValue(statement, 1, parameter);
    stepStatement(statement);
}

// The row keeps its identity and payload, still counts towards the stored bytes and can still be
// trimmed; only its status changes.
void quarantine(sqlite3* db, const QString& batchId) {
    runOn(db, "UPDATE forwarding_journal SET status='quarantined' WHERE batchId=?", batchId);
}

// Checks an envelope an earlier call queued for this row before the row may go.
void checkQueued(const QJsonObject& row, const QJsonObject& queued, const SecureBytes& key) {
    const QJsonObject identity = row.value("identity").toObject();
    // A member missing on both sides compares equal; one missing on a single side is a conflict.
    for (const char* name :
         {"version", "serverId", "customerId", "collectorId", "keyId", "batchId"}) {
        if (identity.value(name) != queued.value(name)) {
            throwError("batch-conflict", "Queued registration differs");
        }
    }
    // The comparison is on the opened payload because sealing draws on a random source, so sealed
    // forms of one payload need not match.
    if (unwrap(openEnvelope(key, queued)) != row.value("payload").toObject()) {
        throwError("batch-conflict", "Queued payload differs");
    }
}

// A row that can never be sent as it stands; anything else may succeed on a later call.
bool isPermanentFailure(const Error& error, const SecureBytes& key) {
    if (error.code == "batch-conflict") return true;
    // With a key of any other length the same error may come from the key, so the row stays
    // pending rather than being given up for a bad argument.
    return error.code == "invalid-envelope" && key.size() == kUploadKeyBytes;
}

}  // namespace

// Shows the row forwardPending would take next, without changing it.
Result<QJsonObject> Repository::nextForwarding() const {
    return guardStorage([&] { return oldestPending(impl().db()); });
}

// Returns an empty object when nothing is pending, otherwise the batch id with "queued" or
// "quarantined". An error leaves the row pending, so the same row comes up again on the next call.
Result<QJsonObject> Repository::forwardPending(CloudStore& cloud, const SecureBytes& key,
                                               const QString& queueId) {
    return guardStorage([&] {
        sqlite3* db = impl().db();
        const QJsonObject row = oldestPending(db);
        if (row.isEmpty()) return QJsonObject();
        const QString batchId = row.value("batchId").toString();
        const QJsonObject quarantined{{"status", "quarantined"}, {"batchId", batchId}};
        // The row was written for another queue than the caller's, so it is set aside before the
        // cloud store is asked about it.
        if (row.value("queueId").toString() != queueId) {
            quarantine(db, batchId);
            return quarantined;
        }
        const QJsonObject identity = row.value("identity").toObject();
        const QJsonObject payload = row.value("payload").toObject();
        // Kept outside the try block and thrown after it, so that the catch below cannot judge a
        // cipher failure as a fault of the row and quarantine it.
        std::optional<Error> passing;
        try {
            // Looking up the batch id before sealing is what makes a repeated call harmless.
            const QJsonObject queued = unwrap(cloud.queued(batchId));
            if (!queued.isEmpty()) {
                // An earlier call queued it and stopped before removing the row.
                checkQueued(row, queued, key);
            } else if (const Result<QJsonObject> envelope = sealEnvelope(key, identity, payload);
                       envelope.ok()) {
                unwrap(cloud.enqueue(envelope.value(), row.value("created").toString(), queueId));
            } else if (canSealEnvelope(identity, payload)) {
                // The cipher or its random source failed, not the row: it waits for the next pass.
                passing = envelope.error();
            } else {
                // Goes to the catch just below, which decides between quarantine and rethrowing.
                throw envelope.error();
            }
        } catch (const Error& error) {
            // A poisoned row would otherwise hold back every later reading behind it.
            if (!isPermanentFailure(error, key)) throw;
            quarantine(db, batchId);
            return quarantined;
        }
        if (passing) throw *passing;
        // Reached after a new enqueue and also when the batch was already queued with matching
        // content.
        runOn(db, "DELETE FROM forwarding_journal WHERE batchId=?", batchId);
        return QJsonObject{{"status", "queued"}, {"batchId", batchId}};
    });
}

Result<QJsonObject> Repository::forwardingStats() const {
    return guardStorage([&] {
        sqlite3* db = impl().db();
        const auto pending =
            queryInt64(db, "SELECT COUNT(*) FROM forwarding_journal WHERE status='pending'");
        const auto quarantined =
            queryInt64(db, "SELECT COUNT(*) FROM forwarding_journal WHERE status='quarantined'");
        // The cast to BLOB makes length() count bytes instead of characters. Quarantined rows are
        // included, and COALESCE turns the NULL sum of an empty table into 0.
        const auto bytes = queryInt64(db,
                                      "SELECT COALESCE(SUM(length(CAST(payload AS BLOB))+length("
                                      "CAST(identity AS BLOB))),0) FROM forwarding_journal");
        const auto dropped =
            queryInt64(db, "SELECT value FROM native_metadata WHERE key='forwardingDropped'");
        return QJsonObject{{"pending", qint64(pending)},
                           {"quarantined", qint64(quarantined)},
                           {"bytes", qint64(bytes)},
                           {"dropped", qint64(dropped)}};
    });
}

// Applies the age limit first and the byte budget to what remains, both whatever the status of a
// row, and returns how many rows went.
Result<QJsonObject> Repository::trimForwarding(const QString& now, std::int64_t budget) {
    return guardStorage([&] {
        const std::optional<QString> cutoff = retentionCutoff(now, kRetentionMs);
        if (!cutoff || budget < 0) throwError("invalid-input", "Invalid retention options");
        sqlite3* db = impl().db();
        const qint64 dropped = inTransaction(db, [&] {
            // The comparison is strict, so a row created exactly at the cutoff stays.
            runOn(db, "DELETE FROM forwarding_journal WHERE created<?", *cutoff);
            // Has to be read before the next statement runs, which replaces the count.
            qint64 removed = sqlite3_changes(db);
            // The running total starts at the newest row, so the oldest rows go first. With a
            // budget of 100 and sizes 60, 30 and 20 from newest to oldest, the totals are 60, 90
            // and 110, and only the last row is deleted.
            runOn(db,
                  "DELETE FROM forwarding_journal WHERE rowid IN (SELECT rid FROM (SELECT rowid "
                  "AS rid,SUM(length(CAST(payload AS BLOB))+length(CAST(identity AS BLOB))) OVER "
                  "(ORDER BY created DESC,rowid DESC ROWS UNBOUNDED PRECEDING) AS total FROM "
                  "forwarding_journal) WHERE total>?)",
                  qlonglong(budget));
            removed += sqlite3_changes(db);
            // Shares the transaction with both deletes, so the counter cannot disagree with the
            // rows removed.
            runOn(db, "UPDATE native_metadata SET value=value+? WHERE key='forwardingDropped'",
                  qlonglong(removed));
            return removed;
        });
        return QJsonObject{{"dropped", dropped}};
    });
}

}  // namespace orv
