#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace orv {

// True when something, even a dangling symbolic link, has that name.
bool entryExists(const QString& path);

// Every routine below throws orv::Error.

// verifyPrivateFile, thrown; a missing file passes.
void requirePrivateFile(const QString& path);
// ensurePrivateDirectory with create, thrown.
void requirePrivateDirectory(const QString& path);

// SHA-256 of the whole file as 64 lowercase hex characters.
QByteArray hashMigrationFile(const QString& path);

// A private byte copy committed atomically; a failed copy leaves the target as it was.
void copyMigrationFile(const QString& source, const QString& target);

// A consistent single-file copy through SQLite's online backup, also of a source in WAL mode.
void backupMigrationDatabase(const QString& source, const QString& target);

// The stored cloud state row of a cloud database file; {} when there is none.
QJsonObject readCloudStateRecord(const QString& path);

}  // namespace orv
