#pragma once

#include <QByteArray>
#include <QString>

#include "core/sqlite.h"
#include "storage/schema_layout.h"

namespace orv {

// printers.sqlite: the one place that says what its tables look like. Each script is its own
// function and idempotent ("IF NOT EXISTS"), so it runs on every open of a new or current file.

// The layout version in PRAGMA user_version. Version 1 is the legacy layout, which only the import
// turns into this one.
inline constexpr int kPrintersSchemaVersion = 2;

// Printers, credential references, history, events, secrets, alert state, settings and the
// forwarding journal; sets user_version to kPrintersSchemaVersion.
QByteArray printersSchemaScript();

// Runs printersSchemaScript in one transaction, whatever version the file has.
void applyPrintersSchema(sqlite3* db);

// The e-mail tables, which the e-mail store applies on its own connection: unversioned, not
// part of user_version.
QByteArray emailSchemaScript();

// The names of printer credential entries a killed collector may have left without an owner:
// written before a printer names them, or no longer named and not yet removed. Applied by the
// repository on every open, and no part of printersSchemaLayout: a file that an older collector
// kept passes the update health check without it.
QByteArray credentialCleanupSchemaScript();

// The tables and indexes of printers.sqlite: those of the versioned and the e-mail scripts.
SchemaLayout printersSchemaLayout();

// Records the credential reference of a printer, replacing an earlier one.
void storeCredentialReference(sqlite3* db, const QString& printerId, const QString& reference);

}  // namespace orv
