/*
 * Decides whether a legacy database can be migrated and computes digests by which its tables can
 * be compared. The inventory goes from the general to the particular: integrity, schema version,
 * table names, columns, then records, and the first mismatch throws. Each stage relies on the one
 * before, since the record queries name tables and columns that must already be known to exist.
 * The fixed table lists drive both the inventory and the digests.
 */
#include "storage/migration_inventory.h"

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <utility>

#include <QByteArrayView>
#include <QCryptographicHash>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>

#include "core/printer_config_validator.h"
#include "core/settings_validator.h"
#include "core/sqlite.h"
#include "core/stored_object.h"
#include "storage/cloud_store.h"
#include "storage/repository.h"

namespace orv {
namespace {

// Exactly 1000 printers are accepted; 1001 are not.
constexpr std::int64_t kPrinterLimit = 1000;

using TableColumns = QHash<QString, QSet<QString>>;

[[noreturn]] void throwUnsupportedSchema() {
    throwError("schema-version",
               "Legacy schema is unsupported; leave the original installation intact");
}

[[noreturn]] void throwOversizedRecord() {
    throwError("size-limit", "Migration record exceeds supported size");
}

// SQLite compares column names without regard to ASCII case.
QSet<QString> columnsOf(sqlite3* db, const QString& table) {
    StatementOwner statement = prepareStatement(db, "SELECT name FROM pragma_table_info(?)");
    bindValue(statement, 1, table);
    QSet<QString> names;
    while (stepStatement(statement)) names.insert(columnText(statement, 0).toLower());
    return names;
}

TableColumns columnsOfTables(const QString& path, const QStringList& tables) {
    ConnectionOwner connection = openDatabase(path, true);
    TableColumns columns;
    for (const QString& table : tables) columns.insert(table, columnsOf(connection.get(), table));
    return columns;
}

// The conversion only adds what is missing with "IF NOT EXISTS", which never adds a column to a
// legacy table; so the columns the stores rely on are read from files the stores themselves laid
// out, and a legacy table must already have every one of them.
std::pair<TableColumns, TableColumns> readNativeColumns() {
    // Deletes the directory and both layout files when the function returns or throws.
    QTemporaryDir scratch;
    if (!scratch.isValid()) throw std::runtime_error("no scratch directory for the native schema");
    const QString printers = scratch.filePath("printers.sqlite");
    const QString cloud = scratch.filePath("cloud.sqlite");
    { Repository layout(printers); }
    { CloudStore layout(cloud); }
    // Both stores are destroyed by now, each at the end of its own block, so the files are read
    // after their owners have let go of them.
    return {columnsOfTables(printers, legacyPrinterTables()),
            columnsOfTables(cloud, legacyCloudTables())};
}

const TableColumns& nativeColumns(bool isCloud) {
    // Laid out once per process, on first use. If that throws, the static stays uninitialized and
    // the next call tries again.
    static const std::pair<TableColumns, TableColumns> columns = readNativeColumns();
    return isCloud ? columns.second : columns.first;
}

void checkNativeColumns(sqlite3* db, const QStringList& tables, bool isCloud) {
    const TableColumns& native = nativeColumns(isCloud);
    for (const QString& table : tables) {
        // Extra legacy columns are allowed, missing ones are not: if the stores need id and
        // config, a table with id, config and note passes and one with only id is refused.
        if (!columnsOf(db, table).contains(native.value(table))) throwUnsupportedSchema();
    }
}

void checkCloudRecords(sqlite3* db) {
    // These tables hold at most one record, under id 1. An empty table passes; a row with any
    // other id does not.
    for (const char* sql : {"SELECT count(*) FROM cloud_state WHERE id<>1",
                            "SELECT count(*) FROM cloud_secret WHERE id<>1",
                            "SELECT count(*) FROM cloud_pending WHERE id<>1"}) {
        if (queryInt64(db, sql) != 0)
            throwError("corrupt-data", "Unexpected cloud singleton record");
    }
    StatementOwner identity =
        prepareStatement(db, "SELECT value FROM cloud_metadata WHERE key='installationId'");
    // Unlike the singleton records, the installation id is required and must not be empty.
    if (!stepStatement(identity) || columnText(identity, 0).isEmpty()) {
        throwError("corrupt-data", "Missing legacy installation identity");
    }
}

void checkPrinterRecords(sqlite3* db) {
    // Counted before any configuration is parsed, so an oversized database is refused early.
    if (queryInt64(db, "SELECT count(*) FROM printers") > kPrinterLimit) {
        throwError("size-limit", "Migration supports at most 1000 printers");
    }
    StatementOwner rows = prepareStatement(db, "SELECT id,config FROM printers");
    while (stepStatement(rows)) {
        const QString id = columnText(rows, 0);
        const QJsonObject config = parseStoredObject(columnBytes(rows, 1));
        unwrap(validatePrinterConfig(config));
        // The id is stored twice, as a column and inside the configuration. Both must be the same
        // string; a JSON number with the same digits does not match.
        if (config.value("id") != QJsonValue(id)) {
            throwError("corrupt-data", "Printer identity mismatch");
        }
    }
    rows.reset();
    StatementOwner settings = prepareStatement(db, "SELECT value FROM settings WHERE id=1");
    // The settings row is optional. The normalized result is discarded, since the call serves only
    // to reject settings that cannot be normalized.
    if (stepStatement(settings))
        unwrap(normalizeSettings(parseStoredObject(columnBytes(settings, 0))));
}

}  // namespace

const QStringList& migrationFiles() {
    static const QStringList files = {"printers.sqlite", "cloud.sqlite"};
    return files;
}

// These names also go directly into the SQL of tableDigest, so the list must stay fixed and never
// take a name from a database.
const QStringList& legacyPrinterTables() {
    static const QStringList tables = {"printers", "snapshots",   "events",
                                       "secrets",  "alert_state", "settings"};
    return tables;
}

const QStringList& legacyCloudTables() {
    static const QStringList tables = {"cloud_state", "cloud_secret", "cloud_outbox",
                                       "cloud_metadata", "cloud_pending"};
    return tables;
}

bool isCloudDatabaseFile(const QString& file) { return file == QLatin1String("cloud.sqlite"); }

// Returns normally only if each check passed; it changes no records and reports the first problem
// as an error.
void inventoryLegacyDatabase(const QString& path, bool isCloud) {
    ConnectionOwner connection = openDatabase(path, true);
    sqlite3* db = connection.get();
    checkMigrationDatabase(db);
    // Printer databases must carry version 1 and cloud databases 0. Zero is also what SQLite
    // reports for a file that never set a version, so the cloud case leans on the table checks
    // that follow.
    if (queryInt64(db, "PRAGMA user_version") != (isCloud ? 0 : 1)) throwUnsupportedSchema();

    const QStringList& tables = isCloud ? legacyCloudTables() : legacyPrinterTables();
    QSet<QString> found;
    {
        StatementOwner schema = prepareStatement(
            db, "SELECT name,type FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'");
        while (stepStatement(schema)) {
            const QString name = columnText(schema, 0);
            const QString type = columnText(schema, 1);
            // Indexes of any name are tolerated, while views, triggers and unfamiliar tables stop
            // the migration.
            if (type == QLatin1String("index")) continue;
            if (type != QLatin1String("table") || !tables.contains(name)) {
                throwError("schema-version", "Unknown legacy schema objects");
            }
            found.insert(name);
        }
    }
    // Only listed names were inserted, so equal sizes mean that each required table was found.
    if (found.size() != tables.size()) {
        throwError("schema-version", "Legacy database is missing required tables");
    }
    checkNativeColumns(db, tables, isCloud);
    if (isCloud) {
        checkCloudRecords(db);
    } else {
        checkPrinterRecords(db);
    }
}

void checkMigrationDatabase(sqlite3* connection) {
    {
        StatementOwner check = prepareStatement(connection, "PRAGMA quick_check");
        // A sound database gives exactly one row, "ok". The second step makes sure that nothing
        // follows it.
        if (!stepStatement(check) || columnText(check, 0) != QLatin1String("ok") ||
            stepStatement(check)) {
            throwError("corrupt-data", "Migration database integrity check failed");
        }
    }
    StatementOwner references = prepareStatement(connection, "PRAGMA foreign_key_check");
    if (stepStatement(references)) {
        throwError("corrupt-data", "Migration database has invalid references");
    }
}

// Hashes rowids and all column values in rowid order, so the digest depends on the content and not
// on how the pages are laid out in the file.
QString tableDigest(sqlite3* connection, const QString& table) {
    // The name is always a member of the fixed table lists.
    const QByteArray sql = ("SELECT rowid,* FROM " + table + " ORDER BY rowid").toUtf8();
    StatementOwner statement = prepareStatement(connection, sql.constData());
    sqlite3_stmt* rows = statement.get();
    const int columns = sqlite3_column_count(rows);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (;;) {
        // Stepped directly so that an oversized value can be told apart from other database
        // errors.
        const int stepped = sqlite3_step(rows);
        if (stepped == SQLITE_DONE) break;
        // The connection's length limit is the record limit, so SQLite refuses such a value first.
        if (stepped == SQLITE_TOOBIG) throwOversizedRecord();
        if (stepped != SQLITE_ROW) throw databaseError(stepped);
        hash.addData(QByteArrayView("row;"));
        for (int column = 0; column < columns; ++column) {
            // The storage class first: once the length has converted a number to its text form,
            // SQLite leaves the reported type undefined.
            const int type = sqlite3_column_type(rows, column);
            // SQLite converts numbers to text here, so the integer 42 is hashed as the two
            // characters "42".
            const void* value = sqlite3_column_blob(rows, column);
            const int length = sqlite3_column_bytes(rows, column);
            if (length > kSqliteLengthLimit) throwOversizedRecord();
            // A null pointer with a positive length means that SQLite ran out of memory; a NULL or
            // empty value has length 0.
            if (value == nullptr && length > 0) throw databaseError(SQLITE_NOMEM);
            // Type and length keep neighbouring values apart: the texts "ab","c" give 3:2:ab3:1:c,
            // while "a","bc" give 3:1:a3:2:bc. They also separate NULL, 5:0:, from empty text,
            // 3:0:.
            hash.addData(QByteArray::number(type) + ':' + QByteArray::number(length) + ':');
            if (length > 0) hash.addData(QByteArrayView(static_cast<const char*>(value), length));
        }
    }
    return QString::fromLatin1(hash.result().toHex());
}

QJsonObject tableDigests(const QString& path, bool isCloud) {
    ConnectionOwner connection = openDatabase(path, true);
    // Checked first, so that no digest is ever returned for a damaged file.
    checkMigrationDatabase(connection.get());
    QJsonObject digests;
    // One digest for each table, so a difference can be traced to the table that caused it.
    for (const QString& table : isCloud ? legacyCloudTables() : legacyPrinterTables()) {
        digests.insert(table, tableDigest(connection.get(), table));
    }
    return digests;
}

}  // namespace orv
