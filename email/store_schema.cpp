/*
 * Defines the SQL script that creates the e-mail tables and their indexes and seeds the one
 * metadata row.
 */
#include "email/store_schema.h"

namespace orv::email {

// CHECK(id=1) limits settings and metadata to one row each. INSERT OR IGNORE provides the row that
// the overflow UPDATE needs and keeps its count on later runs. IF NOT EXISTS leaves an existing
// table as it is, so a column edited here does not reach it. The cascade needs SQLite's
// foreign_keys switched on.
const char* const kEmailSchemaScript =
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
    "INSERT OR IGNORE INTO email_metadata(id) VALUES(1);";

}  // namespace orv::email
