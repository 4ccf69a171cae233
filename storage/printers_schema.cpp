/*
 * Holds the SQL that creates the tables and indexes of the printer database and runs the main
 * script on a connection. The main and e-mail scripts are built as plain text, so the same text
 * can set up a real file or be passed to schemaLayoutOf, which derives the layout from it. A rerun
 * keeps existing rows and counters, because seed rows are inserted with OR IGNORE. It also leaves
 * an existing table's columns alone, so a changed column list here reaches new files only.
 */
#include "storage/printers_schema.h"

namespace orv {

QByteArray printersSchemaScript() {
    return QByteArray(
               "CREATE TABLE IF NOT EXISTS printers(id TEXT PRIMARY KEY,config TEXT NOT NULL,"
               "latest TEXT);"
               "CREATE TABLE IF NOT EXISTS native_credentials(printerId TEXT PRIMARY KEY "
               "REFERENCES printers(id) ON DELETE CASCADE,reference TEXT NOT NULL);"
               "CREATE TABLE IF NOT EXISTS snapshots(id INTEGER PRIMARY KEY,printerId TEXT "
               "REFERENCES printers(id) ON DELETE CASCADE,observedAt TEXT NOT NULL,data TEXT NOT "
               "NULL);"
               "CREATE INDEX IF NOT EXISTS snapshots_time ON snapshots(observedAt);"
               "CREATE INDEX IF NOT EXISTS snapshots_printer_time ON "
               "snapshots(printerId,observedAt,id);"
               "CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY,printerId TEXT REFERENCES "
               "printers(id) ON DELETE CASCADE,source TEXT NOT NULL,key TEXT NOT NULL,message TEXT "
               "NOT NULL,severity TEXT NOT NULL,firstSeen TEXT NOT NULL,lastSeen TEXT NOT "
               "NULL,resolvedAt TEXT);"
               "CREATE INDEX IF NOT EXISTS events_printer ON events(printerId,resolvedAt);"
               "CREATE TABLE IF NOT EXISTS secrets(id TEXT PRIMARY KEY,value TEXT NOT NULL);"
               "CREATE TABLE IF NOT EXISTS alert_state(id TEXT PRIMARY KEY REFERENCES printers(id) "
               "ON DELETE CASCADE,value TEXT NOT NULL);"
               "CREATE TABLE IF NOT EXISTS settings(id INTEGER PRIMARY KEY CHECK(id=1),value TEXT "
               "NOT NULL);"
               "CREATE TABLE IF NOT EXISTS forwarding_journal(batchId TEXT PRIMARY KEY,queueId "
               "TEXT NOT NULL,created TEXT NOT NULL,identity TEXT NOT NULL,payload TEXT NOT "
               "NULL,status TEXT NOT NULL DEFAULT 'pending');"
               "CREATE INDEX IF NOT EXISTS forwarding_status ON forwarding_journal(status,created);"
               "CREATE TABLE IF NOT EXISTS native_metadata(key TEXT PRIMARY KEY,value INTEGER NOT "
               "NULL);"
               "INSERT OR IGNORE INTO native_metadata VALUES('forwardingDropped',0);") +
           "PRAGMA user_version=" + QByteArray::number(kPrintersSchemaVersion) + ";";
}

// SQLite rolls user_version back with the tables, so a failure halfway cannot leave the new number
// on a partial layout. The number is overwritten unconditionally, so a caller must refuse newer
// and legacy files first, as the Repository constructor does.
void applyPrintersSchema(sqlite3* db) {
    const QByteArray script = printersSchemaScript();
    inTransaction(db, [&] { executeSql(db, script.constData()); });
}

// The values go in by position, so they depend on the column order printerId, reference in the
// script. With foreign keys enforced, the printer's row must exist first.
void storeCredentialReference(sqlite3* db, const QString& printerId, const QString& reference) {
    StatementOwner statement =
        prepareStatement(db,
                         "INSERT INTO native_credentials VALUES(?,?) ON CONFLICT(printerId) DO "
                         "UPDATE SET reference=excluded.reference");
    bindValue(statement, 1, printerId);
    bindValue(statement, 2, reference);
    stepStatement(statement);
}

// The primary key makes noting the same name twice end in one row.
QByteArray credentialCleanupSchemaScript() {
    return "CREATE TABLE IF NOT EXISTS credential_cleanup(reference TEXT PRIMARY KEY);";
}

// Joining works because the first script ends in a semicolon.
SchemaLayout printersSchemaLayout() {
    return schemaLayoutOf(printersSchemaScript() + emailSchemaScript());
}

// Conditions and incidents carry a printer_id without a foreign key, so deleting a printer does
// not cascade to them; deleting an incident does remove its deliveries. The last insert names only
// the id, so overflow starts at its default 0 and a later run does not reset it.
QByteArray emailSchemaScript() {
    return QByteArray(
        "CREATE TABLE IF NOT EXISTS email_settings("
        "id INTEGER PRIMARY KEY CHECK(id=1),"
        "generation INTEGER NOT NULL,"
        "payload TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS email_conditions("
        "printer_id TEXT PRIMARY KEY,"
        "payload TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS email_incidents("
        "id TEXT PRIMARY KEY,"
        "printer_id TEXT NOT NULL,"
        "payload TEXT NOT NULL,"
        "created_at INTEGER NOT NULL,"
        "expires_at INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS email_deliveries("
        "id TEXT PRIMARY KEY,"
        "incident_id TEXT NOT NULL REFERENCES email_incidents(id) ON DELETE CASCADE,"
        "recipient TEXT NOT NULL,"
        "message_id TEXT NOT NULL,"
        "state TEXT NOT NULL,"
        "phase INTEGER NOT NULL DEFAULT 0,"
        "attempt INTEGER NOT NULL DEFAULT 0,"
        "next_at INTEGER NOT NULL,"
        "error TEXT NOT NULL DEFAULT '',"
        "updated_at INTEGER NOT NULL);"
        "CREATE INDEX IF NOT EXISTS email_due ON email_deliveries(state,next_at);"
        "CREATE INDEX IF NOT EXISTS email_incident_deliveries ON email_deliveries(incident_id);"
        "CREATE TABLE IF NOT EXISTS email_metadata("
        "id INTEGER PRIMARY KEY CHECK(id=1),"
        "overflow INTEGER NOT NULL DEFAULT 0);"
        "INSERT OR IGNORE INTO email_metadata(id) VALUES(1);");
}

}  // namespace orv
