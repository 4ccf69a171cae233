/*
 * Takes a migration from imported secrets to live databases, and handles its rollback. Each secret
 * is checked against the working copies, written to the credential store, read back and checked
 * again before its name is recorded in a working database. Activation re-verifies the source,
 * backups, copies and credentials, saves the hashes of the working files in the manifest, and only
 * then renames the files into the data directory. The phase in the manifest gates each step:
 * importing, activating, active, rolling-back, rolled-back. The workers throw, and the public
 * methods at the end run them under guardStorage, which yields a Result.
 */
#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonDocument>

#include "core/credential_store.h"
#include "core/headers/guard.h"
#include "core/snmp_credentials_validator.h"
#include "core/sqlite.h"
#include "core/stored_object.h"
#include "storage/cloud_store.h"
#include "storage/migration_files.h"
#include "storage/migration_inventory.h"
#include "storage/migration_manifest.h"
#include "storage/platform/rename_without_replace.h"
#include "storage/printers_schema.h"
#include "storage/repository.h"
#include "storage/upgrade.h"
#include "storage/upgrade_impl.h"

namespace orv {
namespace {

constexpr std::size_t kCredentialLimit = 65536;
constexpr int kCloudKeyBytes = 32;
// Counts UTF-16 units of the QString, not encoded bytes; a token of exactly 4096 units still
// passes.
constexpr qsizetype kCloudTokenLimit = 4096;

// The fields that tie a cloud secret to the registration kept in the cloud database;
// transformCredential demands that every one of them matches.
const char* const kCloudIdentityKeys[] = {"collectorId", "customerId", "serverId", "keyId"};

// Wipes a temporary copy of secret bytes however the scope is left.
class WipeOnExit {
public:
    // Keeps a reference, so the guard must be declared after the array it wipes and is then
    // destroyed before it.
    explicit WipeOnExit(QByteArray& bytes) : bytes_(bytes) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { wipeByteArray(bytes_); }

private:
    QByteArray& bytes_;
};

QJsonObject parseSecret(const SecureBytes& secret) {
    QByteArray text = secret.toByteArray();
    WipeOnExit wipe(text);
    return parseStoredObject(text);
}

// Decoding skips characters outside the Base64 alphabet, so the length alone would accept altered
// spellings; encoding the result again must give the same text. A 32-byte key has one accepted
// form, 44 characters ending in a single "=". A value that is not a string decodes to nothing and
// fails on the size.
bool isCanonicalCloudKey(const QJsonValue& value) {
    const QByteArray text = value.toString().toLatin1();
    QByteArray decoded = QByteArray::fromBase64(text);
    WipeOnExit wipe(decoded);
    return decoded.size() == kCloudKeyBytes && decoded.toBase64() == text;
}

bool isCloudToken(const QJsonValue& value) {
    return value.isString() && !value.toString().isEmpty() &&
           value.toString().size() <= kCloudTokenLimit;
}

// Compares the whole state record except the three fields that recordReference adds to the working
// copy. Removing an absent field does nothing, so the check holds with or without a cloud import.
// A new field written by recordReference has to be dropped here as well, or activation fails.
void checkCloudState(const QString& backupPath, const QString& workingPath) {
    const QJsonObject preserved = readCloudStateRecord(backupPath);
    QJsonObject copied = readCloudStateRecord(workingPath);
    for (const char* key : {"credentialRef", "credentialMode", "generation"}) copied.remove(key);
    if (copied != preserved) throwError("migration-verify", "Cloud state changed during migration");
}

// Looks up each backup row in the working copy, then compares counts to catch rows that exist only
// there. With three backup keys, a working copy holding those three plus nativeDropped counts 3
// and passes; any other additional key makes it 4 and is refused.
void checkCloudMetadata(sqlite3* backup, sqlite3* working) {
    StatementOwner rows =
        prepareStatement(backup, "SELECT key,value FROM cloud_metadata ORDER BY key");
    std::int64_t keys = 0;
    while (stepStatement(rows)) {
        const QString key = columnText(rows, 0);
        StatementOwner copy =
            prepareStatement(working, "SELECT value FROM cloud_metadata WHERE key=?");
        bindValue(copy, 1, key);
        if (!stepStatement(copy) || columnText(copy, 0) != columnText(rows, 1)) {
            throwError("migration-verify", "Cloud identity changed during migration");
        }
        // Left out of the count to match the filter of the query below; if the backup has this
        // key, its value was still compared above.
        if (key != QLatin1String("nativeDropped")) ++keys;
    }
    if (queryInt64(working, "SELECT count(*) FROM cloud_metadata WHERE key<>'nativeDropped'") !=
        keys) {
        throwError("migration-verify", "Unexpected cloud metadata");
    }
}

}  // namespace

// The name follows from the manifest id, kind and id alone, so verifyImports can compute it again
// and compare it with the recorded reference. Hashing turns an id of any length or alphabet into
// 64 hex digits. Changing this format orphans credentials that an unfinished migration has already
// stored.
QString Upgrade::Impl::credentialName(const QString& kind, const QString& id) const {
    const QByteArray digest =
        QCryptographicHash::hash((kind + ":" + id).toUtf8(), QCryptographicHash::Sha256).toHex();
    return "migration_" + manifest.value("id").toString() + "_" + QString::fromLatin1(digest);
}

// Checks a secret against the databases in the given area and returns the object to store. It also
// runs on what was read back from the store, so its output must pass through it again unchanged;
// importSecret compares the two results.
QJsonObject Upgrade::Impl::transformCredential(const QString& kind, const QString& id,
                                               const SecureBytes& secret,
                                               const QString& area) const {
    if (secret.empty() || secret.size() > kCredentialLimit) {
        throwError("invalid-input", "Invalid migration credential size");
    }
    const QJsonObject payload = parseSecret(secret);
    if (kind == QLatin1String("printer")) {
        ConnectionOwner connection = openDatabase(areaPath(area, "printers.sqlite"), true);
        StatementOwner statement =
            prepareStatement(connection.get(), "SELECT config FROM printers WHERE id=?");
        bindValue(statement, 1, id);
        if (!stepStatement(statement)) throwError("invalid-input", "Unknown migrated printer");
        // The SNMP version comes from the migrated printer row, not from the caller, and decides
        // which credentials are valid.
        const QJsonObject config = parseStoredObject(columnBytes(statement, 0));
        return unwrap(validateSnmpCredentials(payload, config.value("version").toString()));
    }
    // There is a single cloud registration, addressed as id "1"; any other kind or id ends here.
    if (kind != QLatin1String("cloud") || id != QLatin1String("1")) {
        throwError("invalid-input", "Unknown migration credential kind");
    }
    const QJsonObject state = readCloudStateRecord(areaPath(area, "cloud.sqlite"));
    for (const char* key : kCloudIdentityKeys) {
        const QJsonValue preserved = state.value(key);
        // Two absent fields would compare equal, so an empty or missing preserved value is refused
        // before the comparison can count.
        if (preserved.toString().isEmpty() || payload.value(key) != preserved) {
            throwError("credential-identity",
                       "Cloud credential identity does not match the preserved registration");
        }
    }
    if (!isCanonicalCloudKey(payload.value("key")) || !isCloudToken(payload.value("token"))) {
        throwError("invalid-input", "Invalid cloud migration credentials");
    }
    return payload;
}

// Recording the reference comes last: if storing or reading back fails, no new reference points to
// a credential that was never confirmed.
QJsonObject Upgrade::Impl::importSecret(const QString& kind, const QString& id,
                                        const SecureBytes& secret) {
    if (phase() != QLatin1String("importing")) {
        throwError("migration-session", "Secret import is not armed");
    }
    const QJsonObject payload = transformCredential(kind, id, secret, "working");
    const QString name = credentialName(kind, id);
    QByteArray text = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    SecureBytes serialized(text);
    wipeByteArray(text);
    // A credential held in any other mode is refused, because verifyImports insists on persistent
    // storage before activation.
    if (unwrap(credentials.write(name, std::move(serialized))) != QLatin1String("persistent")) {
        throwError("credentials-unavailable",
                   "Unlock OS credential storage before completing migration");
    }
    const SecureBytes stored = unwrap(credentials.read(name));
    if (transformCredential(kind, id, stored, "working") != payload) {
        throwError("credentials-unavailable", "Imported credential did not survive secure storage");
    }
    recordReference(kind, id, name);
    return {{"imported", true}};
}

// Writes only to the working copies, so the backups stay usable as the reference for verifyCopies.
void Upgrade::Impl::recordReference(const QString& kind, const QString& id, const QString& name) {
    if (kind == QLatin1String("printer")) {
        ConnectionOwner connection = openDatabase(areaPath("working", "printers.sqlite"), false);
        storeCredentialReference(connection.get(), id, name);
        return;
    }
    const QString path = areaPath("working", "cloud.sqlite");
    CloudStore store(path);
    // Starts from the stored record so that its other fields survive; checkCloudState would refuse
    // a state in which they differ.
    QJsonObject state = readCloudStateRecord(path);
    state.insert("credentialRef", name);
    state.insert("credentialMode", "persistent");
    state.insert("generation", 1);
    unwrap(store.saveState(state));
}

// Requires a stored, valid and recorded credential for every printer row, and for the cloud if a
// collector is registered. An empty printers table passes.
void Upgrade::Impl::verifyImports(const QString& area) const {
    ConnectionOwner connection = openDatabase(areaPath(area, "printers.sqlite"), true);
    StatementOwner printers = prepareStatement(connection.get(), "SELECT id FROM printers");
    while (stepStatement(printers)) {
        const QString id = columnText(printers, 0);
        const QString name = credentialName("printer", id);
        if (credentials.mode(name) != QLatin1String("persistent")) {
            throwError("credentials-unavailable",
                       "Recover or reenter every printer credential before completing migration");
        }
        {
            SecureBytes stored = unwrap(credentials.read(name));
            // Called for its checks alone; the returned object is dropped, and the block releases
            // the secret before the next query.
            transformCredential("printer", id, stored, area);
        }
        StatementOwner reference = prepareStatement(
            connection.get(), "SELECT reference FROM native_credentials WHERE printerId=?");
        bindValue(reference, 1, id);
        // Catches an import that stopped after the store was written but before the reference was
        // recorded.
        if (!stepStatement(reference) || columnText(reference, 0) != name) {
            throwError("credentials-unavailable", "Printer credential import is incomplete");
        }
    }
    printers.reset();

    const QJsonObject state = readCloudStateRecord(areaPath(area, "cloud.sqlite"));
    const QJsonValue collector = state.value("collectorId");
    // Without a collectorId there is no registration to carry over, so no cloud credential is
    // demanded.
    if (!collector.isString() || collector.toString().isEmpty()) return;
    const QString name = credentialName("cloud", "1");
    if (credentials.mode(name) != QLatin1String("persistent") ||
        state.value("credentialRef") != QJsonValue(name)) {
        throwError("credentials-unavailable",
                   "Recover cloud credentials before completing migration");
    }
    SecureBytes stored = unwrap(credentials.read(name));
    transformCredential("cloud", "1", stored, area);
}

// Compares the files listed in backupHashes with the hashes recorded for them; a file without an
// entry is passed over.
void Upgrade::Impl::verifyBackups() const {
    const QJsonObject hashes = manifest.value("backupHashes").toObject();
    for (const QString& file : migrationFiles()) {
        if (!hashes.contains(file)) continue;
        if (QString::fromLatin1(hashMigrationFile(areaPath("backup", file))) !=
            hashes.value(file).toString()) {
            throwError("migration-verify", "Migration backup changed");
        }
    }
}

// Compares the tables of the legacy lists between backup and working copy, by digest where nothing
// may differ. The cloud state and metadata get their own checks because the migration adds to
// them.
void Upgrade::Impl::verifyCopies() const {
    for (const QString& file : migrationFiles()) {
        const bool cloud = isCloudDatabaseFile(file);
        const QString backupPath = areaPath("backup", file);
        const QString workingPath = areaPath("working", file);
        ConnectionOwner backup = openDatabase(backupPath, true);
        ConnectionOwner working = openDatabase(workingPath, true);
        checkMigrationDatabase(working.get());
        for (const QString& table : cloud ? legacyCloudTables() : legacyPrinterTables()) {
            if (cloud && table == QLatin1String("cloud_state")) {
                checkCloudState(backupPath, workingPath);
            } else if (cloud && table == QLatin1String("cloud_metadata")) {
                checkCloudMetadata(backup.get(), working.get());
            } else if (tableDigest(working.get(), table) != tableDigest(backup.get(), table)) {
                throwError("migration-verify", "Copied records changed during migration");
            }
        }
    }
}

// The directories are compared as exact text, so another spelling of the same path is refused. An
// empty manifest is rejected first, since a missing id on both sides would compare equal.
void Upgrade::Impl::checkSessionManifest(const QJsonObject& sessionManifest) const {
    if (manifest.isEmpty() || sessionManifest.value("id") != manifest.value("id") ||
        sessionManifest.value("nativeDir") != QJsonValue(dataDirectory) ||
        sessionManifest.value("legacyDir") != QJsonValue(legacyDirectory)) {
        throwError("migration-session", "Migration manifest does not match this session");
    }
}

// Everything that can refuse runs while the phase is still importing and no file has moved, so a
// failed check leaves the migration open for another attempt.
QJsonObject Upgrade::Impl::activate(const QJsonObject& sessionManifest) {
    checkSessionManifest(sessionManifest);
    if (phase() != QLatin1String("importing")) {
        throwError("migration-session", "Migration cannot activate in this phase");
    }
    checkSourceUnchanged();
    // Has to precede verifyCopies, which takes the backups as its reference.
    verifyBackups();
    verifyCopies();
    verifyImports("working");
    {
        // The block closes the repository before the checkpoint below, since an open reader can
        // keep SQLite from truncating the log.
        const Repository repository(areaPath("working", "printers.sqlite"));
        if (unwrap(repository.settings()).value("webEnabled") == QJsonValue(true)) {
            throwError("dashboard-unavailable",
                       "The enabled legacy LAN dashboard must be supported before migration can "
                       "complete");
        }
    }
    QJsonObject installed;
    for (const QString& file : migrationFiles()) {
        const QString path = areaPath("working", file);
        {
            ConnectionOwner connection = openDatabase(path, false);
            // Committed pages may still sit in the -wal file, but only the main file is hashed and
            // renamed. The checkpoint folds them in, and the connection closes before the hash is
            // taken.
            executeSql(connection.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
        }
        installed.insert(file, QString::fromLatin1(hashMigrationFile(path)));
    }
    // The hashes are saved together with the phase before the first rename; installCopies relies
    // on them to recognise files that were already moved.
    setPhase("activating", {{"installedHashes", installed}});
    installCopies();
    return manifest;
}

// Can run again after an interruption. A file moved earlier has no working copy left, so only its
// target is checked against the saved hash; a file still in the working area is checked, moved and
// checked again.
void Upgrade::Impl::installCopies() {
    const QJsonObject installed = manifest.value("installedHashes").toObject();
    for (const QString& file : migrationFiles()) {
        const QString working = dataDirectory + "/upgrade/working/" + file;
        const QString target = dataDirectory + "/" + file;
        const QString expected = installed.value(file).toString();
        if (entryExists(working)) {
            if (QString::fromLatin1(hashMigrationFile(working)) != expected ||
                entryExists(target)) {
                throwError("migration-verify", "Migration activation files conflict");
            }
            requirePrivateFile(target);
            // A target that appears after the test above makes the rename fail instead of being
            // overwritten.
            if (!renameWithoutReplace(working, target)) {
                throwError("migration-io", "Cannot activate migrated database");
            }
        }
        if (QString::fromLatin1(hashMigrationFile(target)) != expected) {
            throwError("migration-verify", "Activated database does not match the verified copy");
        }
    }
    // Reached only when every target matches its hash; checkStartup accepts no other phase.
    setPhase("active");
}

// Copies the activated databases into the reconciliation area and records their hashes; it does
// not move or delete the activated files. A finished rollback returns the manifest again, and an
// interrupted one starts its copying over.
QJsonObject Upgrade::Impl::rollback(const QJsonObject& sessionManifest) {
    checkSessionManifest(sessionManifest);
    if (phase() == QLatin1String("rolled-back")) return manifest;
    if (phase() != QLatin1String("active") && phase() != QLatin1String("rolling-back")) {
        throwError("migration-session", "Only an activated migration can be rolled back");
    }
    // Saved before copying begins, so checkStartup already refuses the data directory while the
    // copies are being made.
    setPhase("rolling-back");
    requirePrivateDirectory(dataDirectory + "/upgrade/reconciliation");
    QJsonObject hashes;
    for (const QString& file : migrationFiles()) {
        const QString copy = areaPath("reconciliation", file);
        backupMigrationDatabase(dataDirectory + "/" + file, copy);
        hashes.insert(file, QString::fromLatin1(hashMigrationFile(copy)));
    }
    setPhase("rolled-back", {{"reconciliationHashes", hashes}});
    return manifest;
}

Result<QJsonObject> Upgrade::importSecret(const QString& kind, const QString& id,
                                          SecureBytes&& secret) {
    // Takes the secret out of the caller's object at once, so clearing it below covers failed
    // imports too.
    SecureBytes held = std::move(secret);
    auto result = guardStorage([&] { return impl_->importSecret(kind, id, held); });
    held.clear();
    return result;
}

Result<QJsonObject> Upgrade::activate(const QJsonObject& sessionManifest) {
    return guardStorage([&] { return impl_->activate(sessionManifest); });
}

Result<QJsonObject> Upgrade::rollback(const QJsonObject& sessionManifest) {
    return guardStorage([&] { return impl_->rollback(sessionManifest); });
}

// Needs no engine. A manifest in any phase but active, or with none, is an error rather than an
// empty result. File hashes are not compared, as installedHashes describes the databases only as
// they were at activation.
Result<QJsonObject> Upgrade::checkStartup(const QString& dataDirectory) {
    return guardStorage([&] {
        if (!entryExists(dataDirectory + "/upgrade.json")) return QJsonObject();
        const QJsonObject manifest =
            loadMigrationManifest(QFileInfo(dataDirectory).canonicalFilePath());
        if (manifest.value("phase") != QJsonValue("active")) {
            throwError("migration-incomplete",
                       "Migration is incomplete or rolled back; resume the upgrade helper before "
                       "collection");
        }
        for (const QString& file : migrationFiles()) {
            const QString path = dataDirectory + "/" + file;
            requirePrivateFile(path);
            if (!entryExists(path)) {
                throwError("migration-incomplete", "An activated migration database is missing");
            }
        }
        return QJsonObject{{"migrationId", manifest.value("id")}};
    });
}

}  // namespace orv
