/*
 * Copies, hashes and reads the database files of a migration. A database is first copied by SQLite
 * into a ".partial" file beside the target, checked there, closed, and only then copied byte for
 * byte into place. That order keeps an unfinished or damaged backup from ever taking the target's
 * name.
 */
#include "storage/migration_files.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QFile>

#include "core/platform/atomic_file.h"
#include "core/platform/ownership.h"
#include "core/sqlite.h"
#include "core/stored_object.h"
#include "storage/migration_inventory.h"

namespace orv {
namespace {

constexpr qint64 kCopyChunkBytes = 65536;
constexpr int kBackupPagesPerStep = 64;

}  // namespace

bool entryExists(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

void requirePrivateFile(const QString& path) { unwrap(verifyPrivateFile(path)); }

void requirePrivateDirectory(const QString& path) { unwrap(ensurePrivateDirectory(path, true)); }

QByteArray hashMigrationFile(const QString& path) {
    // A missing file passes this check and is reported by the open below.
    requirePrivateFile(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throwError("migration-io", "Cannot read migration copy");
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) throwError("migration-io", "Cannot hash migration copy");
    return hash.result().toHex();
}

void copyMigrationFile(const QString& source, const QString& target) {
    requirePrivateFile(source);
    requirePrivateFile(target);
    QFile input(source);
    AtomicFile output(target);
    if (!input.open(QIODevice::ReadOnly) ||
        !output.open(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        throwError("migration-io", "Cannot create migration copy");
    }
    while (!input.atEnd()) {
        const QByteArray chunk = input.read(kCopyChunkBytes);
        // An empty chunk before the end of the file means the read failed; it is reported with the
        // same code as a failed write.
        if (chunk.isEmpty() || !output.write(chunk)) {
            throwError("disk-full", "Cannot finish migration copy");
        }
    }
    // The target is replaced only here, so each throw above leaves it untouched.
    if (!output.commit()) throwError("disk-full", "Cannot commit migration copy");
}

void backupMigrationDatabase(const QString& source, const QString& target) {
    requirePrivateFile(target);
    const QString partial = target + ".partial";
    requirePrivateFile(partial);
    // A file left by an interrupted run would otherwise be opened as an existing database.
    if (entryExists(partial) && !QFile::remove(partial)) {
        throwError("migration-io", "Cannot reset interrupted backup");
    }
    {
        // The enclosing block closes both connections before the partial file is copied as plain
        // bytes.
        ConnectionOwner from = openDatabase(source, true);
        ConnectionOwner to = openDatabase(partial, false);
        sqlite3_backup* backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
        if (backup == nullptr) throw databaseError(sqlite3_errcode(to.get()));
        // Copies 64 pages at a time. Any result other than SQLITE_OK ends the loop, so a busy or
        // locked source fails the backup instead of being tried again.
        int stepped = SQLITE_OK;
        while (stepped == SQLITE_OK) stepped = sqlite3_backup_step(backup, kBackupPagesPerStep);
        // Called before any error is thrown, because it also frees the backup object.
        const int finished = sqlite3_backup_finish(backup);
        if (stepped != SQLITE_DONE || finished != SQLITE_OK) {
            // An error from finishing takes precedence over the last step result.
            throw databaseError(finished != SQLITE_OK ? finished : stepped);
        }
        checkMigrationDatabase(to.get());
        // The copy must be one self-contained file before it is copied on.
        executeSql(to.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // The partial file is removed only after this succeeds; if it throws, the next run clears the
    // leftover.
    copyMigrationFile(partial, target);
    QFile::remove(partial);
}

QJsonObject readCloudStateRecord(const QString& path) {
    // Uses the singleton row that the inventory of a cloud database insists on being the only one.
    ConnectionOwner connection = openDatabase(path, true);
    StatementOwner statement =
        prepareStatement(connection.get(), "SELECT value FROM cloud_state WHERE id=1");
    if (!stepStatement(statement)) return {};
    return parseStoredObject(columnBytes(statement, 0));
}

}  // namespace orv
