#pragma once

#include <memory>

#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include "core/credential_store.h"
#include "core/secure_bytes.h"

namespace orv::test {

// Runs a script through the sqlite3 program on a file and answers its output, trimmed; a failing
// script fails the current test.
QString sqlite(const QString& path, const QString& script);

// What the earlier collector left behind, built with the sqlite3 program.
struct LegacyLayout {
    int printers = 2;        // p-1 speaks SNMP 2c, p-2 and later ones SNMP 3
    bool cloud = true;       // cloud.sqlite present
    bool registered = true;  // with a cloud registration (a collector id)
    bool walFrames = false;  // printers.sqlite left in WAL mode with frames in its -wal
    QString settings = R"({"intervalSeconds":900,"lowTonerPercent":15})";
};
void createLegacyInstallation(const QString& directory, const LegacyLayout& layout = {});

// The credential payloads the migrating program hands over for that installation.
QJsonObject printerSecret(const QString& printerId);
QJsonObject cloudSecret();
SecureBytes secretBytes(const QJsonObject& secret);

// Hex SHA-256 of a file's bytes; empty when it cannot be read.
QByteArray fileHash(const QString& path);
// Name and hash of every file in a directory, to prove it unchanged.
QMap<QString, QByteArray> directoryHashes(const QString& directory);

// Owner-only permission bits of a path.
int permissionBits(const QString& path);

// A private scratch tree with a legacy directory and a data directory beside it, and a credential
// key of its own (exported, so that child programs use it as well).
class MigrationScratch {
public:
    MigrationScratch();
    ~MigrationScratch();
    QString root() const { return root_; }
    QString legacy() const { return root_ + "/legacy"; }
    QString data() const { return root_ + "/native"; }
    std::unique_ptr<CredentialStore> store() const;

private:
    QTemporaryDir dir_;
    QString root_;
    QByteArray savedConfig_;
    QByteArray savedRuntime_;
};

}  // namespace orv::test
