#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

struct sqlite3;

namespace orv {

// The files of a legacy installation and the tables of each, in the order of every loop over them.
const QStringList& migrationFiles();
const QStringList& legacyPrinterTables();
const QStringList& legacyCloudTables();

// The cloud database is the member named exactly "cloud.sqlite"; every other is the printers one.
bool isCloudDatabaseFile(const QString& file);

// Checks one legacy database file against the accepted layout and record rules; throws the first
// failure. Only reads.
void inventoryLegacyDatabase(const QString& path, bool isCloud);

// SQLite's quick check and foreign-key check; throws "corrupt-data".
void checkMigrationDatabase(sqlite3* connection);

// The SHA-256 row digest of one table (64 lowercase hex characters).
QString tableDigest(sqlite3* connection, const QString& table);

// {table: digest} over the file's table list, read through a read-only connection.
QJsonObject tableDigests(const QString& path, bool isCloud);

}  // namespace orv
