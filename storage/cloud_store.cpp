/*
 * Keeps the cloud state, one pending setup step, the installation identity and an outbox of upload
 * batches in a single SQLite connection. The constructor creates the tables and the identity that
 * the other methods read. A setup step is stored by savePending and finished by
 * commitRegistration, which removes it and writes the new state together. Batches enter through
 * enqueue, are read oldest first by nextQueued and leave through removeQueued, while trimOutbox
 * drops old or excess ones and counts them.
 */
#include "storage/cloud_store.h"

#include <sqlite3.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include "core/headers/guard.h"
#include "core/sqlite.h"
#include "core/stored_object.h"
#include "storage/retention_cutoff.h"

namespace orv {
namespace {

// This runs at every open and leaves existing tables and rows alone, so the dropped count survives
// a restart. For the same reason, a column changed here does not reach a database that already has
// the table.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS cloud_state(id INTEGER PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cloud_secret(id INTEGER PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cloud_outbox(id TEXT PRIMARY KEY, collector TEXT NOT NULL, "
    "created TEXT NOT NULL, envelope TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cloud_metadata(key TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE IF NOT EXISTS cloud_pending(id INTEGER PRIMARY KEY, value TEXT);"
    "CREATE INDEX IF NOT EXISTS cloud_queue ON cloud_outbox(collector, created);"
    "INSERT OR IGNORE INTO cloud_metadata VALUES('nativeDropped','0');";

// Seven days, or 604800000 milliseconds: the age at which trimOutbox drops a batch.
constexpr qint64 kRetentionMs = 7LL * 24 * 60 * 60 * 1000;
// 8 * 1024 * 1024 bytes, measured on the UTF-8 text of an envelope; a batch of exactly this size
// is accepted.
constexpr qsizetype kEnvelopeLimit = 8388608;

// Names are matched whole and by case, so "key" is refused while state members such as "keyId" and
// "credentialRef" pass.
const QStringList& secretNames() {
    static const QStringList names = {"token",   "key",     "password", "previousToken",
                                      "authKey", "privKey", "community"};
    return names;
}

// Built once: every access check reads the state over these.
const QJsonObject& stateDefaults() {
    static const QJsonObject defaults{
        {"enabled", false},
        {"accessState", "allowed"},
        {"serverUrl", ""},
        {"customerId", ""},
        {"collectorId", ""},
        {"queueId", ""},
        {"status", "disconnected"},
        {"schedule",
         QJsonObject{{"start", "10:00"}, {"end", "17:00"}, {"timezone", "Asia/Kuala_Lumpur"}}},
        {"nextSync", QJsonValue::Null},
        {"lastSync", QJsonValue::Null},
        {"dropped", 0},
        {"error", QJsonValue::Null},
        {"bindings", QJsonArray()},
        {"retryAt", QJsonValue::Null},
        {"failures", 0},
        {"credentialRef", ""},
        {"credentialMode", "unavailable"},
        {"generation", 0},
    };
    return defaults;
}

// One single-row text query; a null QString when there is no row.
QString queryText(sqlite3* db, const char* sql, const QVariant& parameter = {}) {
    StatementOwner statement = prepareStatement(db, sql);
    if (parameter.isValid()) bindValue(statement, 1, parameter);
    if (!stepStatement(statement)) return {};
    const QString text = columnText(statement, 0);
    // A NULL column becomes an empty string that is not null, so a null result still means there
    // was no row.
    return text.isNull() ? QString("") : text;
}

std::int64_t queryCount(sqlite3* db, const char* sql, const QVariant& parameter) {
    StatementOwner statement = prepareStatement(db, sql);
    bindValue(statement, 1, parameter);
    return stepStatement(statement) ? sqlite3_column_int64(statement.get(), 0) : 0;
}

// Binds the values in list order, as SQLite numbers parameters from 1, and steps once, which is
// enough for a statement that returns no rows.
void runWithParameters(sqlite3* db, const char* sql, const QVariantList& parameters) {
    StatementOwner statement = prepareStatement(db, sql);
    for (int i = 0; i < parameters.size(); ++i) bindValue(statement, i + 1, parameters[i]);
    stepStatement(statement);
}

}  // namespace

// Derived from the same text the constructor executes, so the reported layout follows each change
// to the schema.
SchemaLayout cloudSchemaLayout() { return schemaLayoutOf(kSchema); }

// Walks arrays and objects recursively and judges by member name alone, so a listed name counts
// even with an empty value. For {"a":[{"token":""}]} it goes through the array into the inner
// object and answers true; a plain string or number answers false.
bool containsSecretField(const QJsonValue& value) {
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        return std::any_of(array.begin(), array.end(),
                           [](const QJsonValue& item) { return containsSecretField(item); });
    }
    if (!value.isObject()) return false;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (secretNames().contains(it.key()) || containsSecretField(it.value())) return true;
    }
    return false;
}

// The connection and the row helpers that several methods share. The helpers open no transaction
// of their own, which lets commitRegistration run two of them inside one.
struct CloudStore::Impl {
    DatabaseConnection database;
    sqlite3* db() const { return database.get(); }

    void saveStateRow(const QJsonObject& state) {
        // The check comes before the write, so a refused state leaves the stored row as it was.
        if (containsSecretField(state)) {
            throwError("secret-field", "Private credentials cannot be saved as public state");
        }
        runWithParameters(db(),
                          "INSERT INTO cloud_state VALUES(1,?) ON CONFLICT(id) DO UPDATE SET "
                          "value=excluded.value",
                          {compactJsonText(state)});
    }

    void clearPendingRow(const QString& requestId) {
        // The row goes only if the stored operation carries this request id, so a late caller
        // cannot remove a newer operation that has replaced its own.
        runWithParameters(
            db(),
            "DELETE FROM cloud_pending WHERE id=1 AND json_extract(value,'$.input.requestId')=?",
            {requestId});
        // sqlite3_changes reports on the latest completed write, so it must be read right after
        // the delete. Zero means that nothing was pending or that another request was.
        if (sqlite3_changes(db()) != 1) throwError("stale-operation", "Pending setup changed");
    }

    std::int64_t dropped() const {
        return queryInt64(
            db(), "SELECT CAST(value AS INTEGER) FROM cloud_metadata WHERE key='nativeDropped'");
    }
};

// The schema must run before the identity is inserted. A new UUID is made at every open, but it is
// stored only when the database has none yet, so the identity stays the same from then on.
CloudStore::CloudStore(const QString& path) : impl_(std::make_unique<Impl>()) {
    impl_->database.connection = openDatabase(path, false);
    executeSql(impl_->db(), kSchema);
    runWithParameters(impl_->db(),
                      "INSERT OR IGNORE INTO cloud_metadata VALUES('installationId',?)",
                      {QUuid::createUuid().toString(QUuid::WithoutBraces)});
}

// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// destroy it.
CloudStore::CloudStore(CloudStore&&) noexcept = default;
CloudStore& CloudStore::operator=(CloudStore&&) noexcept = default;
CloudStore::~CloudStore() = default;

Result<QString> CloudStore::installationId() const {
    return guardStorage([&] {
        const QString id =
            queryText(impl_->db(), "SELECT value FROM cloud_metadata WHERE key='installationId'");
        if (id.isEmpty()) throwError("corrupt-data", "Installation identity unavailable");
        return id;
    });
}

Result<QJsonObject> CloudStore::state() const {
    return guardStorage([&] {
        StatementOwner statement =
            prepareStatement(impl_->db(), "SELECT value FROM cloud_state WHERE id=1");
        if (!stepStatement(statement)) return stateDefaults();
        // A saved state usually holds every default already: filling in the few it lacks is
        // far cheaper than laying the stored members over a fresh copy of the defaults.
        QJsonObject state = parseStoredObject(columnBytes(statement, 0));
        const QJsonObject& defaults = stateDefaults();
        for (auto it = defaults.begin(); it != defaults.end(); ++it) {
            // Only absent members are filled in: one stored as null or as an empty string keeps
            // that value.
            if (!state.contains(it.key())) state.insert(it.key(), it.value());
        }
        return state;
    });
}

// Replaces the whole saved state. A member left out of the argument is gone from the row, and
// state() reports its default afterwards if it has one.
Result<QJsonObject> CloudStore::saveState(const QJsonObject& state) {
    return guardStorage([&] {
        impl_->saveStateRow(state);
        return state;
    });
}

Result<QJsonObject> CloudStore::pending() const {
    return guardStorage([&] {
        StatementOwner statement =
            prepareStatement(impl_->db(), "SELECT value FROM cloud_pending WHERE id=1");
        // An empty object means nothing is pending. savePending cannot store one, since it demands
        // a request id.
        if (!stepStatement(statement)) return QJsonObject();
        return parseStoredObject(columnBytes(statement, 0));
    });
}

Result<QJsonObject> CloudStore::savePending(const QJsonObject& operation) {
    return guardStorage([&] {
        // The request id is required because clearPendingRow finds the operation by it; without
        // one the step could not be cleared.
        if (containsSecretField(operation) ||
            operation.value("input").toObject().value("requestId").toString().isEmpty()) {
            throwError("invalid-pending", "Invalid pending cloud operation");
        }
        runWithParameters(impl_->db(),
                          "INSERT INTO cloud_pending VALUES(1,?) ON CONFLICT(id) DO UPDATE SET "
                          "value=excluded.value",
                          {compactJsonText(operation)});
        return operation;
    });
}

Result<QJsonObject> CloudStore::clearPending(const QString& requestId) {
    return guardStorage([&] {
        impl_->clearPendingRow(requestId);
        return QJsonObject{{"cleared", true}};
    });
}

Result<QJsonObject> CloudStore::commitRegistration(const QJsonObject& state,
                                                   const QString& requestId) {
    return guardStorage([&] {
        // Clearing comes first, so a stale request id throws before the state is touched. The
        // shared transaction keeps the pending row and the new state in step.
        return inTransaction(impl_->db(), [&] {
            impl_->clearPendingRow(requestId);
            impl_->saveStateRow(state);
            return state;
        });
    });
}

Result<QJsonObject> CloudStore::enqueue(const QJsonObject& envelope, const QString& created,
                                        const QString& queueId) {
    return guardStorage([&] {
        const QString batchId = envelope.value("batchId").toString();
        const QString text = compactJsonText(envelope);
        // The cutoff with an age of 0 is computed only to check that the creation time is usable.
        // The size is taken from the UTF-8 form because QString counts UTF-16 units, not bytes.
        if (queueId.isEmpty() || queueId.size() > 200 || !retentionCutoff(created, 0) ||
            batchId.isEmpty() || text.toUtf8().size() > kEnvelopeLimit) {
            throwError("invalid-input", "Invalid queued envelope");
        }
        inTransaction(impl_->db(), [&] {
            StatementOwner existing = prepareStatement(
                impl_->db(), "SELECT collector,envelope FROM cloud_outbox WHERE id=?");
            bindValue(existing, 1, batchId);
            // Queuing the same batch again succeeds without a write and keeps the first creation
            // time, so a caller can repeat the call. The envelopes are compared as parsed objects,
            // so member order does not matter. The same id with another queue or other content is
            // a conflict.
            if (stepStatement(existing)) {
                const bool sameQueue = columnText(existing, 0) == queueId;
                if (!sameQueue || parseStoredObject(columnBytes(existing, 1)) != envelope) {
                    throwError("batch-conflict", "Queued batch identity is already in use");
                }
                return;
            }
            existing.reset();
            runWithParameters(impl_->db(), "INSERT INTO cloud_outbox VALUES(?,?,?,?)",
                              {batchId, queueId, created, text});
        });
        return QJsonObject{{"batchId", batchId}};
    });
}

Result<QJsonObject> CloudStore::queued(const QString& batchId) const {
    return guardStorage([&] {
        StatementOwner statement =
            prepareStatement(impl_->db(), "SELECT envelope FROM cloud_outbox WHERE id=?");
        bindValue(statement, 1, batchId);
        if (!stepStatement(statement)) return QJsonObject();
        return parseStoredObject(columnBytes(statement, 0));
    });
}

Result<QueuedEnvelope> CloudStore::nextQueued(const QString& queueId) const {
    return guardStorage([&] {
        // Batches with the same creation time are taken in the order they were inserted, which
        // rowid gives.
        StatementOwner statement = prepareStatement(impl_->db(),
                                                    "SELECT id,envelope FROM cloud_outbox WHERE "
                                                    "collector=? ORDER BY created,rowid LIMIT 1");
        bindValue(statement, 1, queueId);
        QueuedEnvelope next;
        if (stepStatement(statement)) {
            next.id = columnText(statement, 0);
            // The stored bytes are handed over unparsed, unlike in queued().
            next.envelope = columnBytes(statement, 1);
        }
        return next;
    });
}

Result<QJsonObject> CloudStore::removeQueued(const QString& batchId) {
    return guardStorage([&] {
        // Removing an id that is not in the outbox also succeeds, so a repeated removal does no
        // harm.
        runWithParameters(impl_->db(), "DELETE FROM cloud_outbox WHERE id=?", {batchId});
        return QJsonObject{{"batchId", batchId}};
    });
}

Result<QJsonObject> CloudStore::queueStats(const QString& queueId) const {
    return guardStorage([&] {
        const std::int64_t pending =
            queryCount(impl_->db(), "SELECT COUNT(*) FROM cloud_outbox WHERE collector=?", queueId);
        const std::int64_t total = queryInt64(impl_->db(), "SELECT COUNT(*) FROM cloud_outbox");
        // Quarantined means queued under any other queue id: with 10 batches in all and 7 for this
        // queue, 3 are quarantined.
        return QJsonObject{{"pending", qint64(pending)},
                           {"quarantined", qint64(total - pending)},
                           {"dropped", qint64(impl_->dropped())}};
    });
}

Result<QJsonObject> CloudStore::outboxStats() const {
    return guardStorage([&] {
        const std::int64_t pending = queryInt64(impl_->db(), "SELECT COUNT(*) FROM cloud_outbox");
        // SUM over an empty table is NULL, which COALESCE turns into 0. The cast to BLOB makes
        // length count bytes instead of characters.
        const std::int64_t bytes =
            queryInt64(impl_->db(),
                       "SELECT COALESCE(SUM(length(CAST(envelope AS BLOB))),0) FROM cloud_outbox");
        return QJsonObject{{"pending", qint64(pending)},
                           {"bytes", qint64(bytes)},
                           {"dropped", qint64(impl_->dropped())}};
    });
}

Result<QJsonObject> CloudStore::trimOutbox(const QString& now, std::int64_t budget) {
    return guardStorage([&] {
        const std::optional<QString> cutoff = retentionCutoff(now, kRetentionMs);
        if (!cutoff || budget < 0) throwError("invalid-input", "Invalid retention options");
        const std::int64_t count = inTransaction(impl_->db(), [&] {
            // Creation times are compared as text, so they must be in the same sortable form as
            // the cutoff. A batch created exactly at the cutoff stays.
            runWithParameters(impl_->db(), "DELETE FROM cloud_outbox WHERE created<?", {*cutoff});
            // Read before the next write, which would replace the count.
            std::int64_t removed = sqlite3_changes(impl_->db());
            std::int64_t total = queryInt64(
                impl_->db(),
                "SELECT COALESCE(SUM(length(CAST(envelope AS BLOB))),0) FROM cloud_outbox");
            // Removes the oldest batches across all queues until the rest fits. Three batches of
            // 40 bytes with a budget of 100 total 120; dropping one leaves 80 and the loop ends. A
            // budget of 0 drops each batch that has any bytes.
            while (total > budget) {
                StatementOwner oldest = prepareStatement(
                    impl_->db(),
                    "SELECT id,length(CAST(envelope AS BLOB)) FROM cloud_outbox ORDER BY "
                    "created,rowid LIMIT 1");
                if (!stepStatement(oldest)) break;
                const QString id = columnText(oldest, 0);
                const std::int64_t length = sqlite3_column_int64(oldest.get(), 1);
                // The id and length are copied out first, because the row's columns can no longer
                // be read once the statement is released.
                oldest.reset();
                runWithParameters(impl_->db(), "DELETE FROM cloud_outbox WHERE id=?", {id});
                total -= length;
                ++removed;
            }
            // Batches dropped for age and for size both add to the running count, in the same
            // transaction as their deletion. Those taken out by removeQueued are not counted.
            runWithParameters(impl_->db(),
                              "UPDATE cloud_metadata SET value=CAST(value AS INTEGER)+? WHERE "
                              "key='nativeDropped'",
                              {qlonglong(removed)});
            return removed;
        });
        return QJsonObject{{"dropped", qint64(count)}};
    });
}

}  // namespace orv
