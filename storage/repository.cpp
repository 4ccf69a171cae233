#include "storage/repository.h"

#include <stdexcept>

#include "storage/repository_impl.h"

namespace orv {
namespace {

constexpr int kSchemaVersion = 2;

// Every statement is idempotent, so the script runs on every open of a new or current file.
constexpr const char* kSchemaScript =
    "CREATE TABLE IF NOT EXISTS printers(id TEXT PRIMARY KEY,config TEXT NOT NULL,latest TEXT);"
    "CREATE TABLE IF NOT EXISTS native_credentials(printerId TEXT PRIMARY KEY REFERENCES "
    "printers(id) ON DELETE CASCADE,reference TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS snapshots(id INTEGER PRIMARY KEY,printerId TEXT REFERENCES "
    "printers(id) ON DELETE CASCADE,observedAt TEXT NOT NULL,data TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS snapshots_time ON snapshots(observedAt);"
    "CREATE INDEX IF NOT EXISTS snapshots_printer_time ON snapshots(printerId,observedAt,id);"
    "CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY,printerId TEXT REFERENCES "
    "printers(id) ON DELETE CASCADE,source TEXT NOT NULL,key TEXT NOT NULL,message TEXT NOT NULL,"
    "severity TEXT NOT NULL,firstSeen TEXT NOT NULL,lastSeen TEXT NOT NULL,resolvedAt TEXT);"
    "CREATE INDEX IF NOT EXISTS events_printer ON events(printerId,resolvedAt);"
    "CREATE TABLE IF NOT EXISTS secrets(id TEXT PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS alert_state(id TEXT PRIMARY KEY REFERENCES printers(id) ON DELETE "
    "CASCADE,value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS settings(id INTEGER PRIMARY KEY CHECK(id=1),value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS forwarding_journal(batchId TEXT PRIMARY KEY,queueId TEXT NOT NULL,"
    "created TEXT NOT NULL,identity TEXT NOT NULL,payload TEXT NOT NULL,status TEXT NOT NULL "
    "DEFAULT 'pending');"
    "CREATE INDEX IF NOT EXISTS forwarding_status ON forwarding_journal(status,created);"
    "CREATE TABLE IF NOT EXISTS native_metadata(key TEXT PRIMARY KEY,value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO native_metadata VALUES('forwardingDropped',0);"
    "PRAGMA user_version=2;";

}  // namespace

Repository::Repository(const QString& path) {
    auto state = std::make_unique<Impl>();
    state->path = path;
    state->connection = openDatabase(path, false);
    const std::int64_t version = queryInt64(state->db(), "PRAGMA user_version");
    if (version > kSchemaVersion) {
        throwError("schema-version", "Database is newer than this application");
    }
    // Only the legacy import may turn an earlier layout into the current one.
    if (version == 1) {
        throwError("migration-required", "Import a copy of the legacy database first");
    }
    inTransaction(state->db(), [&] { executeSql(state->db(), kSchemaScript); });
    d = std::move(state);
}

Repository::~Repository() = default;
Repository::Repository(Repository&&) noexcept = default;
Repository& Repository::operator=(Repository&&) noexcept = default;

const QString& Repository::path() const {
    static const QString none;
    return d ? d->path : none;
}

Repository::Impl& Repository::impl() const {
    // A moved-from repository has no connection; its operations fail under the guard.
    if (!d) throw std::logic_error("repository was moved from");
    return *d;
}

}  // namespace orv
