// The import engine in this process: preparation, credential import, activation, rollback and
// the collector's start-up check, on legacy installations made with the sqlite3 program.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <map>
#include <vector>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>

#include "core/credential_store.h"
#include "core/platform/ownership.h"
#include "core/tests/json_helpers.h"
#include "storage/migration_inventory.h"
#include "storage/migration_manifest.h"
#include "storage/tests/migration_fixture.h"
#include "storage/upgrade.h"

namespace {

using orv::Error;
using orv::Result;
using orv::Upgrade;
using orv::test::createLegacyInstallation;
using orv::test::fileHash;
using orv::test::LegacyLayout;
using orv::test::sqlite;

// The same wording covers a missing path, a plain file, a symbolic link and a directory without
// printers.sqlite, so a test comparing against it cannot tell which check refused.
const Error kSelectLegacy{"migration-path", "Select an existing legacy data directory"};
// Expected whenever the two paths are equal or either one lies inside the other.
const Error kSeparate{"migration-path", "Legacy and native profiles must be separate directories"};
// Activation gives this while a printer still has no import. A reference row deleted after its
// import gives a different message, "Printer credential import is incomplete".
const Error kRecoverPrinters{
    "credentials-unavailable",
    "Recover or reenter every printer credential before completing migration"};
// Compared against both activate and rollback, which must refuse a foreign manifest with the same
// error.
const Error kMismatch{"migration-session", "Migration manifest does not match this session"};

// A success becomes nullopt, which never equals an Error, so one EXPECT_EQ covers both outcomes
// and a table of cases can hold nullopt where an import must be accepted.
std::optional<Error> errorOf(const Result<QJsonObject>& result) {
    if (result.ok()) return std::nullopt;
    return result.error();
}

// Rebuilds the engine's naming rule independently of the engine. The hash input is kind and id
// joined by a colon, for instance "printer:p-2", and the manifest id in front keeps the names of
// separate migrations apart.
QString credentialName(const QJsonObject& manifest, const QString& kind, const QString& id) {
    return "migration_" + manifest["id"].toString() + "_" +
           QCryptographicHash::hash((kind + ":" + id).toUtf8(), QCryptographicHash::Sha256).toHex();
}

// Keeps secrets in memory; can refuse to keep them or hand back other bytes than it was given.
class MemoryBackend : public orv::SecretBackend {
public:
    // refuse fails the write itself. alter lets the write succeed and spoils only what is read
    // back, so it is caught only by an engine that compares the two.
    enum class Fault { none, refuse, alter };
    explicit MemoryBackend(Fault fault) : fault_(fault) {}
    Result<bool> write(const QString& name, const orv::SecureBytes& bytes) override {
        // Returns before the map is touched, so a refused secret leaves nothing that a later read
        // could find.
        if (fault_ == Fault::refuse) return orv::secureStoreUnavailableError();
        values_[name] = bytes.toByteArray();
        return true;
    }
    Result<orv::SecureBytes> read(const QString& name) override {
        if (!values_.count(name)) return orv::secureStoreUnavailableError();
        QByteArray bytes = values_[name];
        // The replacement works on a detached copy and leaves the stored value alone. It changes
        // nothing unless the secret contains "public", so a test using this fault needs such a
        // secret.
        if (fault_ == Fault::alter) bytes.replace("public", "publix");
        return orv::SecureBytes(bytes);
    }
    Result<bool> remove(const QString& name) override {
        // Erasing an unknown name does nothing and still reports success.
        values_.erase(name);
        return true;
    }

private:
    Fault fault_;
    std::map<QString, QByteArray> values_;
};

// Each test gets its own scratch tree and credential store but builds the legacy installation
// itself, because some need another layout and one first checks a start with no installation at
// all.
class UpgradeTest : public ::testing::Test {
protected:
    // With the default layout the installation has the printers p-1 and p-2, two snapshots and a
    // cloud registration. The counts expected in the tests rest on this.
    void build(const LegacyLayout& layout = {}) {
        createLegacyInstallation(scratch.legacy(), layout);
    }
    Result<QJsonObject> prepare(Upgrade& upgrade) {
        return upgrade.prepare(scratch.legacy(), scratch.data());
    }
    Result<QJsonObject> import(Upgrade& upgrade, const QString& kind, const QString& id,
                               const QJsonObject& secret) {
        return upgrade.importSecret(kind, id, orv::test::secretBytes(secret));
    }
    // Ids run from p-1 to p-N, so a second call imports the earlier printers again, which the
    // engine accepts. A failed ASSERT leaves only this helper, and the calling test goes on.
    void importAll(Upgrade& upgrade, int printers = 2, bool cloud = true) {
        for (int i = 1; i <= printers; ++i) {
            const QString id = QString("p-%1").arg(i);
            ASSERT_EQ(import(upgrade, "printer", id, orv::test::printerSecret(id)).value(),
                      (QJsonObject{{"imported", true}}));
        }
        if (cloud) {
            ASSERT_TRUE(import(upgrade, "cloud", "1", orv::test::cloudSecret()).ok());
        }
    }
    // An unreadable or missing manifest yields an empty object, so a comparison of its phase fails
    // in the test instead of crashing it.
    QJsonObject manifestOnDisk() const {
        QFile file(data("upgrade.json"));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    QString data(const QString& path) const { return scratch.data() + "/" + path; }
    QString legacy(const QString& path) const { return scratch.legacy() + "/" + path; }

    orv::test::MigrationScratch scratch;
    // Initialised from scratch, so it must stay declared after it. Members are destroyed in
    // reverse order, which also ends the store before the directory tree it came from.
    std::unique_ptr<orv::CredentialStore> store = scratch.store();
};

TEST_F(UpgradeTest, PreparesBackupsAndWorkingCopiesOfTheCurrentSchema) {
    build();
    // Taken before the engine exists, so the comparison at the end covers everything prepare does
    // to the legacy directory.
    const auto legacyBefore = orv::test::directoryHashes(scratch.legacy());
    Upgrade upgrade(*store);
    const QJsonObject manifest = prepare(upgrade).value();

    EXPECT_EQ(manifest["version"], 1);
    // The 36-character lower-case form without braces. The id becomes part of every credential
    // name, so its length and alphabet matter beyond the manifest.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                    .match(manifest["id"].toString())
                    .hasMatch());
    EXPECT_EQ(manifest["legacyDir"], scratch.legacy());
    EXPECT_EQ(manifest["nativeDir"], scratch.data());
    EXPECT_EQ(manifest["phase"], "importing");
    // The flag tells tableDigests which inventory to expect: false for the printers database, true
    // for the cloud one. Comparing whole objects also proves that no further source is listed.
    EXPECT_EQ(manifest["source"].toObject(),
              (QJsonObject{{"printers.sqlite", orv::tableDigests(legacy("printers.sqlite"), false)},
                           {"cloud.sqlite", orv::tableDigests(legacy("cloud.sqlite"), true)}}));
    // What prepare returns must equal what it saved, since a later run has only the saved form to
    // resume from.
    EXPECT_EQ(manifestOnDisk(), manifest);
    for (const QString& file : orv::migrationFiles()) {
        const QString backup = data("upgrade/backup/" + file);
        EXPECT_EQ(manifest["backupHashes"][file], QString::fromLatin1(fileHash(backup)));
        EXPECT_EQ(orv::test::permissionBits(backup), 0600);
        EXPECT_EQ(orv::test::permissionBits(data("upgrade/working/" + file)), 0600);
    }
    EXPECT_EQ(orv::test::permissionBits(data("upgrade.json")), 0600);
    EXPECT_EQ(orv::test::permissionBits(data("upgrade/working")), 0700);

    const QString working = data("upgrade/working/printers.sqlite");
    // Version 2 and the presence of native_credentials show that the working copy was converted.
    // The table must be empty because no secret has been imported yet.
    EXPECT_EQ(sqlite(working, "PRAGMA user_version;"), "2");
    EXPECT_EQ(sqlite(working, "SELECT count(*) FROM native_credentials;"), "0");
    EXPECT_EQ(sqlite(working, "SELECT count(*) FROM snapshots;"), "2");
    EXPECT_EQ(sqlite(data("upgrade/working/cloud.sqlite"),
                     "SELECT value FROM cloud_metadata WHERE key='nativeDropped';"),
              "0");
    // Nothing may appear under the final name before activation; until then the databases live
    // below upgrade/.
    EXPECT_FALSE(QFile::exists(data("printers.sqlite")));
    EXPECT_EQ(orv::test::directoryHashes(scratch.legacy()), legacyBefore);
}

TEST_F(UpgradeTest, RefusesDirectoriesThatAreNoSeparateLegacyInstallation) {
    build();
    QDir().mkpath(scratch.root() + "/empty");
    // Opening for writing creates the file, and the temporary closes it at once. It gives a path
    // that exists without being a directory.
    QFile(scratch.root() + "/plain").open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::link(scratch.legacy(), scratch.root() + "/link"));
    struct Case {
        QString legacyDir;
        QString dataDir;
        Error expected;
    };
    // The cases are refused at different depths: the first three by the path check before any lock
    // is taken, "/empty" only when the legacy databases are to be held, and the last three by the
    // overlap check. The last one has the native directory as parent of the legacy one.
    const std::vector<Case> cases = {
        {scratch.root() + "/missing", scratch.data(), kSelectLegacy},
        {scratch.root() + "/plain", scratch.data(), kSelectLegacy},
        {scratch.root() + "/link", scratch.data(), kSelectLegacy},
        // A directory without the legacy printers database is no legacy installation.
        {scratch.root() + "/empty", scratch.data(), kSelectLegacy},
        {scratch.legacy(), scratch.legacy(), kSeparate},
        {scratch.legacy(), scratch.legacy() + "/native", kSeparate},
        {scratch.legacy(), scratch.root(), kSeparate},
    };
    for (const Case& c : cases) {
        // A new engine per case, because one that has got as far as the lock refuses every later
        // prepare and would hide the error under test.
        Upgrade upgrade(*store);
        EXPECT_EQ(errorOf(upgrade.prepare(c.legacyDir, c.dataDir)), c.expected)
            << c.legacyDir.toStdString() << " " << c.dataDir.toStdString();
        // A refusal must leave no manifest, or the next attempt would be taken for a resumed
        // migration.
        EXPECT_FALSE(QFile::exists(c.dataDir + "/upgrade.json"));
    }
}

TEST_F(UpgradeTest, PreparesOncePerEngineEvenAfterAFailure) {
    build();
    Upgrade holder(*store);
    ASSERT_TRUE(prepare(holder).ok());
    Upgrade second(*store);
    // The first refusal comes from the directory lock held by the other engine. The attempt still
    // leaves a lock object in this engine, so the next call gets the session error; a retry needs
    // a new Upgrade.
    EXPECT_EQ(errorOf(prepare(second)),
              (Error{"already-running", "Another collector owns this data"}));
    EXPECT_EQ(errorOf(prepare(second)),
              (Error{"migration-session", "Migration session is already prepared"}));
    // A successful prepare closes the engine to a second one in the same way.
    EXPECT_EQ(errorOf(prepare(holder)),
              (Error{"migration-session", "Migration session is already prepared"}));
}

TEST_F(UpgradeTest, RefusesADestinationWithDataOrAnotherProfile) {
    build();
    createLegacyInstallation(scratch.root() + "/other-legacy");
    QDir().mkpath(scratch.data());
    // The directory is made by hand so that a database can be put there before prepare runs, with
    // access for the owner alone.
    QFile::setPermissions(scratch.data(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The table's content is irrelevant: the mere existence of printers.sqlite or cloud.sqlite
    // without a manifest makes the destination count as used.
    sqlite(data("printers.sqlite"), "CREATE TABLE t(x);");
    {
        Upgrade upgrade(*store);
        EXPECT_EQ(errorOf(prepare(upgrade)),
                  (Error{"migration-target", "Native destination already has data"}));
    }
    QFile::remove(data("printers.sqlite"));
    {
        Upgrade upgrade(*store);
        // Leaves a manifest naming the first legacy directory. The scope then ends the engine and
        // frees the directory lock for the next one.
        ASSERT_TRUE(prepare(upgrade).ok());
    }
    Upgrade upgrade(*store);
    // The second installation is valid by itself and is refused only because the saved legacyDir
    // differs. This is found before its databases are opened.
    EXPECT_EQ(errorOf(upgrade.prepare(scratch.root() + "/other-legacy", scratch.data())),
              (Error{"migration-path", "This migration belongs to another legacy profile"}));
}

TEST_F(UpgradeTest, LegacyWriterMakesPrepareFailAtOnce) {
    build();
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(legacy("printers.sqlite")).constData(), &writer),
              SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock without changing a row, which is how a legacy
    // collector in the middle of a write looks to the engine.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    Upgrade upgrade(*store);
    EXPECT_EQ(errorOf(prepare(upgrade)),
              (Error{"legacy-busy", "Close the legacy collector before migrating"}));
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
}

TEST_F(UpgradeTest, ResumingChecksTheSourceAndCopiesNothingAgain) {
    build();
    QJsonObject first;
    {
        Upgrade upgrade(*store);
        first = prepare(upgrade).value();
        // Importing one printer leaves a trace in the working copy, by which the next run can tell
        // a kept copy from a new one.
        importAll(upgrade, 1, false);
    }
    {
        Upgrade upgrade(*store);
        // In phase "importing" a resumed prepare checks source and backups and hands back the
        // saved manifest unchanged.
        EXPECT_EQ(prepare(upgrade).value(), first);
        // The imported reference is still in the working copy: it was not copied again.
        EXPECT_EQ(sqlite(data("upgrade/working/printers.sqlite"),
                         "SELECT count(*) FROM native_credentials;"),
                  "1");
    }
    const Error changed{"source-changed",
                        "Legacy data changed; preserve this migration and start a fresh copy"};
    const Error inventory{"source-changed", "Legacy database inventory changed"};
    // One more row changes the digest of the snapshots table, although the printers and their
    // secrets are as before.
    sqlite(legacy("printers.sqlite"),
           "INSERT INTO snapshots VALUES(7,'p-1','2024-03-02T10:00:00.000Z','{}');");
    {
        Upgrade upgrade(*store);
        EXPECT_EQ(errorOf(prepare(upgrade)), changed);
    }
    // Deleting the row makes the digests match again, so they follow the table content and not the
    // bytes of the file. The later steps depend on this, for the source check runs first and would
    // otherwise still report a change.
    sqlite(legacy("printers.sqlite"), "DELETE FROM snapshots WHERE id=7;");
    // A missing cloud database is normal for a new migration, but here the manifest lists it as a
    // source, so its absence counts as a change.
    QFile::rename(legacy("cloud.sqlite"), scratch.root() + "/cloud.sqlite");
    {
        Upgrade upgrade(*store);
        EXPECT_EQ(errorOf(prepare(upgrade)), inventory);
    }
    QFile::rename(scratch.root() + "/cloud.sqlite", legacy("cloud.sqlite"));
    QFile backup(data("upgrade/backup/printers.sqlite"));
    ASSERT_TRUE(backup.open(QIODevice::Append));
    // One appended byte alters no table but does alter the file hash. The backup check is reached
    // only because both legacy databases have been restored by now.
    backup.write("x");
    backup.close();
    Upgrade upgrade(*store);
    EXPECT_EQ(errorOf(prepare(upgrade)), (Error{"migration-verify", "Migration backup changed"}));
}

TEST_F(UpgradeTest, ResumingAnInterruptedPreparationRedoesTheCopies) {
    build();
    QJsonObject first;
    {
        Upgrade upgrade(*store);
        first = prepare(upgrade).value();
    }
    // What a crash during the backups leaves: the manifest of step "preparing", a partial backup,
    // no working copies.
    QJsonObject interrupted = first;
    // With this phase, prepare neither returns early nor completes an install but falls through to
    // the copying steps.
    interrupted["phase"] = "preparing";
    // The hashes are saved only once all copies are made, so a manifest from the middle of the
    // backups cannot have them.
    interrupted.remove("backupHashes");
    orv::saveMigrationManifest(data("upgrade.json"), interrupted);
    QFile partial(data("upgrade/backup/printers.sqlite.partial"));
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    partial.write("half a backup");
    partial.close();
    for (const QString& file : orv::migrationFiles())
        QFile::remove(data("upgrade/working/" + file));

    Upgrade upgrade(*store);
    const QJsonObject resumed = prepare(upgrade).value();
    // The id must survive the restart because credential names are built from it. A new id would
    // mark this as another migration.
    EXPECT_EQ(resumed["id"], first["id"]);
    EXPECT_EQ(resumed["source"], first["source"]);
    EXPECT_EQ(resumed["phase"], "importing");
    EXPECT_FALSE(QFile::exists(data("upgrade/backup/printers.sqlite.partial")));
    // The removed working copy is back and converted, so both steps ran again and not only the
    // backup.
    EXPECT_EQ(sqlite(data("upgrade/working/printers.sqlite"), "PRAGMA user_version;"), "2");
}

TEST_F(UpgradeTest, ImportStoresNormalisedSecretsAndTheirReferences) {
    build();
    Upgrade upgrade(*store);
    const QJsonObject manifest = prepare(upgrade).value();
    // p-2 is the SNMP 3 printer, whose secret has a username and so has something to normalise.
    QJsonObject padded = orv::test::printerSecret("p-2");
    padded["username"] = " monitor ";  // the stored form is the normalised one
    ASSERT_TRUE(import(upgrade, "printer", "p-2", padded).ok());
    ASSERT_TRUE(import(upgrade, "cloud", "1", orv::test::cloudSecret()).ok());

    const QString printerName = credentialName(manifest, "printer", "p-2");
    // 10 characters for "migration_", 36 for the id, 1 for the underscore and 64 for the
    // hexadecimal SHA-256 make 111.
    EXPECT_EQ(printerName.size(), 111);
    EXPECT_EQ(store->mode(printerName), "persistent");
    // Comparing with the unpadded secret shows that the spaces around " monitor " were dropped
    // before storing.
    EXPECT_EQ(QJsonDocument::fromJson(store->read(printerName).value().toByteArray()).object(),
              orv::test::printerSecret("p-2"));
    // The row links the printer to a name in the credential store. Exactly one row is expected,
    // since p-1 was not imported.
    EXPECT_EQ(sqlite(data("upgrade/working/printers.sqlite"),
                     "SELECT printerId||' '||reference FROM native_credentials;"),
              "p-2 " + printerName);
    const QString cloudName = credentialName(manifest, "cloud", "1");
    EXPECT_EQ(QJsonDocument::fromJson(store->read(cloudName).value().toByteArray()).object(),
              orv::test::cloudSecret());
    // The cloud reference is kept inside the JSON document of the single cloud_state row, unlike
    // the printers, which have a table of references.
    const QJsonObject state =
        QJsonDocument::fromJson(sqlite(data("upgrade/working/cloud.sqlite"),
                                       "SELECT value FROM cloud_state WHERE id=1;")
                                    .toUtf8())
            .object();
    EXPECT_EQ(state["credentialRef"], cloudName);
    EXPECT_EQ(state["credentialMode"], "persistent");
    // The generation and the collector id must stand beside the new reference, so the import may
    // not replace the state with the credential fields alone.
    EXPECT_EQ(state["generation"], 1);
    EXPECT_EQ(state["collectorId"], "c-1");
    // No secret reaches a database or the manifest.
    for (const QString& file : {QString("upgrade/working/printers.sqlite"),
                                QString("upgrade/working/cloud.sqlite"), QString("upgrade.json")}) {
        QFile stored(data(file));
        ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
        // The raw bytes are searched and not the tables, so text left behind in freed database
        // pages would be found as well.
        const QByteArray bytes = stored.readAll();
        EXPECT_FALSE(bytes.contains("auth-pass") || bytes.contains("cloud-token"))
            << file.toStdString();
    }
}

TEST_F(UpgradeTest, ImportRefusesPayloadsThatDoNotFitThePreservedData) {
    build();
    Upgrade upgrade(*store);
    ASSERT_TRUE(prepare(upgrade).ok());
    const Error invalidCloud{"invalid-input", "Invalid cloud migration credentials"};
    const Error size{"invalid-input", "Invalid migration credential size"};
    const QJsonObject cloud = orv::test::cloudSecret();
    const QJsonObject community = orv::test::printerSecret("p-1");
    // Padding that brings the compact payload to the given size.
    const auto paddedTo = [&](qsizetype size) {
        // The length is measured with an empty padding field first. Each 'x' then adds exactly one
        // byte, since it needs no escaping: a base of 100 bytes and a target of 65536 give 65436
        // characters.
        QJsonObject padded = community;
        padded["padding"] = "";
        const qsizetype base = QJsonDocument(padded).toJson(QJsonDocument::Compact).size();
        padded["padding"] = QString(size - base, 'x');
        return padded;
    };
    struct Case {
        QString kind;
        QString id;
        QJsonObject secret;
        std::optional<Error> expected;
    };
    // Limits are tested on both sides: 65536 bytes pass and 65537 fail, a token of 4096 characters
    // passes and one of 4097 or none fails. The 31-byte key encodes to 44 Base64 characters just
    // as 32 bytes do, so the text length alone would not reveal it.
    const std::vector<Case> cases = {
        {"printer", "p-1", paddedTo(65536), std::nullopt},
        {"printer", "p-1", paddedTo(65537), size},
        {"printer", "p-9", community, Error{"invalid-input", "Unknown migrated printer"}},
        {"printer", "p-2", community,
         Error{"invalid-input", "Invalid settings or credentials"}},  // p-2 speaks SNMP 3
        {"token", "1", cloud, Error{"invalid-input", "Unknown migration credential kind"}},
        {"cloud", "2", cloud, Error{"invalid-input", "Unknown migration credential kind"}},
        {"cloud", "1", orv::test::patched(cloud, {{"serverId", "s-2"}}),
         Error{"credential-identity",
               "Cloud credential identity does not match the preserved registration"}},
        {"cloud", "1", orv::test::without(cloud, "keyId"),
         Error{"credential-identity",
               "Cloud credential identity does not match the preserved registration"}},
        {"cloud", "1",
         orv::test::patched(cloud, {{"key", QString(QByteArray(31, 'k').toBase64())}}),
         invalidCloud},
        // The same 32 bytes, but not in the canonical form (a space inside).
        {"cloud", "1", orv::test::patched(cloud, {{"key", cloud["key"].toString().insert(4, ' ')}}),
         invalidCloud},
        {"cloud", "1", orv::test::patched(cloud, {{"token", ""}}), invalidCloud},
        {"cloud", "1", orv::test::patched(cloud, {{"token", QString(4097, 't')}}), invalidCloud},
        {"cloud", "1", orv::test::patched(cloud, {{"token", QString(4096, 't')}}), std::nullopt},
    };
    for (const Case& c : cases) {
        // All cases share one engine, and accepted ones follow refused ones, so a refused payload
        // must not end the import phase.
        EXPECT_EQ(errorOf(import(upgrade, c.kind, c.id, c.secret)), c.expected)
            << c.kind.toStdString() << " " << c.id.toStdString();
    }
    // An empty payload is below the allowed size and gets the same error as one that is too long.
    EXPECT_EQ(errorOf(upgrade.importSecret("printer", "p-1", {})), size);
    // Two bytes pass the size check and are valid JSON, but an array is not a credential record.
    EXPECT_EQ(errorOf(upgrade.importSecret("printer", "p-1", orv::SecureBytes(QByteArray("[]")))),
              (Error{"corrupt-data", "Invalid stored record"}));
}

TEST_F(UpgradeTest, ImportNeedsAStoreThatKeepsTheSecretIntact) {
    build();
    const struct {
        MemoryBackend::Fault fault;
        Error expected;
    } cases[] = {
        {MemoryBackend::Fault::refuse,
         {"credentials-unavailable", "Unlock OS credential storage before completing migration"}},
        {MemoryBackend::Fault::alter,
         {"credentials-unavailable", "Imported credential did not survive secure storage"}},
    };
    for (const auto& c : cases) {
        // The store is declared before the engine that is given a reference to it, so it is
        // destroyed after it.
        orv::CredentialStore faulty(data("credentials"), std::make_shared<MemoryBackend>(c.fault));
        Upgrade upgrade(faulty);
        // The first round prepares the directory and the second resumes it in phase "importing".
        // This works because the engine, and with it the lock, ends with each round.
        ASSERT_TRUE(prepare(upgrade).ok());
        EXPECT_EQ(errorOf(import(upgrade, "printer", "p-1", orv::test::printerSecret("p-1"))),
                  c.expected);
        // The reference may be written only after the secret has been stored and read back intact.
        // Otherwise activation would find a row pointing to a secret that cannot be used.
        EXPECT_EQ(sqlite(data("upgrade/working/printers.sqlite"),
                         "SELECT count(*) FROM native_credentials;"),
                  "0");
    }
}

TEST_F(UpgradeTest, ActivationInstallsTheVerifiedCopies) {
    build();
    Upgrade upgrade(*store);
    const QJsonObject manifest = prepare(upgrade).value();
    importAll(upgrade, 1, true);
    // p-2 is still missing. The refusal leaves the phase at "importing", which is what lets the
    // next import go ahead.
    EXPECT_EQ(errorOf(upgrade.activate(manifest)), kRecoverPrinters);
    EXPECT_EQ(manifestOnDisk()["phase"], "importing");
    // Imports p-1 a second time along with p-2. The count of two references further down shows
    // that the repetition added no row.
    importAll(upgrade, 2, false);

    const QJsonObject active = upgrade.activate(manifest).value();
    EXPECT_EQ(active["phase"], "active");
    EXPECT_EQ(manifestOnDisk(), active);
    for (const QString& file : orv::migrationFiles()) {
        EXPECT_EQ(orv::test::permissionBits(data(file)), 0600);
        EXPECT_EQ(active["installedHashes"][file], QString::fromLatin1(fileHash(data(file))));
        // The working copy is moved and not duplicated, so after activation there is one database
        // per name to write to.
        EXPECT_FALSE(QFile::exists(data("upgrade/working/" + file)));
        // A leftover -wal file could hold changes that the recorded hash of the main file does not
        // cover.
        EXPECT_FALSE(QFile::exists(data(file + "-wal")));
    }
    EXPECT_EQ(sqlite(data("printers.sqlite"), "SELECT count(*) FROM native_credentials;"), "2");
    // The check is static and takes only the data directory, so it judges the saved state and not
    // this engine's memory.
    EXPECT_EQ(Upgrade::checkStartup(scratch.data()).value(),
              (QJsonObject{{"migrationId", manifest["id"]}}));
    // The manifest still matches the session, since its older phase does not count; the engine's
    // own phase is what refuses.
    EXPECT_EQ(errorOf(upgrade.activate(manifest)),
              (Error{"migration-session", "Migration cannot activate in this phase"}));
    EXPECT_EQ(errorOf(import(upgrade, "printer", "p-1", orv::test::printerSecret("p-1"))),
              (Error{"migration-session", "Secret import is not armed"}));
}

TEST_F(UpgradeTest, ActivationNeedsEveryCredentialAndUntouchedCopies) {
    struct Case {
        const char* name;
        // Called with the data directory after all imports are done. A null function means that
        // the cloud import is left out instead.
        std::function<void(const QString& data)> change;
        Error expected;
    };
    const std::vector<Case> cases = {
        {"no cloud credential",
         nullptr,
         {"credentials-unavailable", "Recover cloud credentials before completing migration"}},
        {"reference removed",
         [](const QString& d) {
             sqlite(d + "/upgrade/working/printers.sqlite",
                    "DELETE FROM native_credentials WHERE printerId='p-2';");
         },
         {"credentials-unavailable", "Printer credential import is incomplete"}},
        {"legacy row changed in the copy",
         [](const QString& d) {
             // Touches a table that came from the legacy database. Its rows must stay as copied,
             // whereas native_credentials is expected to grow.
             sqlite(d + "/upgrade/working/printers.sqlite", "UPDATE secrets SET value='{}';");
         },
         {"migration-verify", "Copied records changed during migration"}},
        {"cloud state changed",
         [](const QString& d) {
             // The import itself changes credential fields in this same JSON document, so the
             // check has to tell those from others such as "enabled".
             sqlite(d + "/upgrade/working/cloud.sqlite",
                    "UPDATE cloud_state SET value=json_set(value,'$.enabled',false);");
         },
         {"migration-verify", "Cloud state changed during migration"}},
        {"identity changed",
         [](const QString& d) {
             sqlite(d + "/upgrade/working/cloud.sqlite",
                    "UPDATE cloud_metadata SET value='other' WHERE key='installationId';");
         },
         {"migration-verify", "Cloud identity changed during migration"}},
        {"metadata added",
         [](const QString& d) {
             // The original entries are intact here, so comparing only those would miss the added
             // key.
             sqlite(d + "/upgrade/working/cloud.sqlite",
                    "INSERT INTO cloud_metadata VALUES('extra','1');");
         },
         {"migration-verify", "Unexpected cloud metadata"}},
        {"backup changed",
         [](const QString& d) {
             // The working copies are untouched in this case, yet activation must refuse, because
             // the backup is what they are judged against.
             sqlite(d + "/upgrade/backup/cloud.sqlite", "UPDATE cloud_secret SET value='{}';");
         },
         {"migration-verify", "Migration backup changed"}},
    };
    for (const Case& c : cases) {
        // Shadows the fixture's scratch tree, as does the store below, so no case sees files
        // changed by an earlier one.
        orv::test::MigrationScratch scratch;
        createLegacyInstallation(scratch.legacy());
        auto store = scratch.store();
        Upgrade upgrade(*store);
        const QJsonObject manifest = upgrade.prepare(scratch.legacy(), scratch.data()).value();
        for (const QString id : {"p-1", "p-2"}) {
            ASSERT_TRUE(upgrade
                            .importSecret("printer", id,
                                          orv::test::secretBytes(orv::test::printerSecret(id)))
                            .ok());
        }
        if (c.change) {
            ASSERT_TRUE(
                upgrade.importSecret("cloud", "1", orv::test::secretBytes(orv::test::cloudSecret()))
                    .ok());
            // The change is made after the last import, so activation is the only step left that
            // can notice it.
            c.change(scratch.data());
        }
        EXPECT_EQ(errorOf(upgrade.activate(manifest)), c.expected) << c.name;
        // Every check has to come before the first file is moved, so a refusal leaves no installed
        // database.
        EXPECT_FALSE(QFile::exists(scratch.data() + "/printers.sqlite")) << c.name;
    }
}

TEST_F(UpgradeTest, EnabledLegacyDashboardStopsActivationLast) {
    build({.settings = R"({"intervalSeconds":900,"lowTonerPercent":15,"webEnabled":true})"});
    Upgrade upgrade(*store);
    const QJsonObject manifest = prepare(upgrade).value();
    // With all credentials present, the dashboard setting is the only obstacle left, which shows
    // that the other checks have passed before it is reported.
    importAll(upgrade);
    EXPECT_EQ(errorOf(upgrade.activate(manifest)),
              (Error{"dashboard-unavailable",
                     "The enabled legacy LAN dashboard must be supported before migration can "
                     "complete"}));
    EXPECT_EQ(manifestOnDisk()["phase"], "importing");
}

TEST_F(UpgradeTest, ActivateAndRollbackOnlyForTheSessionManifest) {
    build();
    Upgrade upgrade(*store);
    const QJsonObject manifest = prepare(upgrade).value();
    // One field is changed at a time, so each of the three must be compared by itself.
    for (const auto& [key, value] : std::vector<std::pair<const char*, QJsonValue>>{
             {"id", "0b7c2f4e-8a51-4c3f-9d2e-6f1a2b3c4d5e"},
             {"nativeDir", scratch.root() + "/elsewhere"},
             {"legacyDir", scratch.root() + "/elsewhere"}}) {
        QJsonObject other = manifest;
        other[key] = value;
        EXPECT_EQ(errorOf(upgrade.activate(other)), kMismatch) << key;
        // In this phase a matching manifest would get "Only an activated migration can be rolled
        // back", so the identity check has to come before the phase check.
        EXPECT_EQ(errorOf(upgrade.rollback(other)), kMismatch) << key;
    }
    Upgrade unprepared(*store);
    // An engine that has not prepared holds an empty manifest, and even a genuine one from another
    // engine does not match it.
    EXPECT_EQ(errorOf(unprepared.activate(manifest)), kMismatch);
}

TEST_F(UpgradeTest, FailedCheckpointLeavesThePhaseAsSaved) {
    build();
    Upgrade upgrade(*store);
    const QJsonObject manifest = prepare(upgrade).value();
    importAll(upgrade);
    // A second name makes the manifest refuse to be replaced.
    const QByteArray path = QFile::encodeName(data("upgrade.json"));
    const QByteArray extra = QFile::encodeName(data("upgrade.json.extra"));
    // A hard link raises the file's link count to two without changing its content or permissions.
    ASSERT_EQ(::link(path.constData(), extra.constData()), 0);
    EXPECT_EQ(errorOf(upgrade.activate(manifest)), orv::localOwnershipError());
    EXPECT_EQ(manifestOnDisk()["phase"], "importing");
    // The hashes are part of the refused update, so they must be missing along with the new phase.
    EXPECT_FALSE(manifestOnDisk().contains("installedHashes"));
    ASSERT_EQ(::unlink(extra.constData()), 0);
    // The engine still is where the checkpoint says, so the activation can be repeated.
    EXPECT_EQ(upgrade.activate(manifest).value()["phase"], "active");
}

TEST_F(UpgradeTest, InterruptedInstallIsCompletedByTheNextRun) {
    build();
    QJsonObject manifest;
    {
        Upgrade upgrade(*store);
        manifest = prepare(upgrade).value();
        importAll(upgrade);
        // Stops the install after printers.sqlite was moved, as a crash there would.
        QFile obstacle(data("cloud.sqlite"));
        // An empty file is enough, because its presence at the target name is the conflict.
        ASSERT_TRUE(obstacle.open(QIODevice::WriteOnly));
        obstacle.close();
        EXPECT_EQ(errorOf(upgrade.activate(manifest)),
                  (Error{"migration-verify", "Migration activation files conflict"}));
        // The phase is saved before the first move, so a run that stops between two moves is
        // recognised as a started install.
        EXPECT_EQ(manifestOnDisk()["phase"], "activating");
        // In this phase areaPath looks for each file separately: the printers database has left
        // the working area and is reported at its final place, the cloud database is not yet
        // there.
        EXPECT_EQ(upgrade.areaPath("working", "printers.sqlite"), data("printers.sqlite"));
        EXPECT_EQ(upgrade.areaPath("working", "cloud.sqlite"),
                  data("upgrade/working/cloud.sqlite"));
        // Removed before the next run, which would otherwise meet the same conflict.
        QFile::remove(data("cloud.sqlite"));
    }
    Upgrade upgrade(*store);
    // prepare alone finishes the job: in phase "activating" it verifies the imports and installs
    // what is left, with no call to activate.
    const QJsonObject resumed = prepare(upgrade).value();
    EXPECT_EQ(resumed["phase"], "active");
    EXPECT_EQ(resumed["id"], manifest["id"]);
    EXPECT_EQ(QString::fromLatin1(fileHash(data("cloud.sqlite"))),
              resumed["installedHashes"]["cloud.sqlite"]);
    EXPECT_TRUE(Upgrade::checkStartup(scratch.data()).ok());
}

TEST_F(UpgradeTest, RollbackKeepsReconciliationCopiesAndRefusesStartUp) {
    build();
    Upgrade upgrade(*store);
    const QJsonObject manifest = prepare(upgrade).value();
    // Nothing has been installed yet, so there is no native data to keep for reconciliation.
    EXPECT_EQ(errorOf(upgrade.rollback(manifest)),
              (Error{"migration-session", "Only an activated migration can be rolled back"}));
    importAll(upgrade);
    ASSERT_TRUE(upgrade.activate(manifest).ok());
    // A row the native side adds after activation exists neither in the legacy database nor in the
    // backup.
    sqlite(data("printers.sqlite"),
           "INSERT INTO snapshots VALUES(8,'p-1','2024-03-05T10:00:00.000Z','{}');");

    const QJsonObject rolledBack = upgrade.rollback(manifest).value();
    EXPECT_EQ(rolledBack["phase"], "rolled-back");
    for (const QString& file : orv::migrationFiles()) {
        const QString copy = data("upgrade/reconciliation/" + file);
        EXPECT_EQ(rolledBack["reconciliationHashes"][file], QString::fromLatin1(fileHash(copy)));
        // Rolling back copies the native databases and leaves them in place, so start-up has to be
        // stopped by the phase and not by missing files.
        EXPECT_TRUE(QFile::exists(data(file)));
    }
    // Two snapshots from the legacy installation and the one added after activation make three, so
    // the copy is taken from the live database at the time of the rollback.
    EXPECT_EQ(
        sqlite(data("upgrade/reconciliation/printers.sqlite"), "SELECT count(*) FROM snapshots;"),
        "3");
    // A repeated rollback succeeds and returns the same manifest, so a caller may retry without
    // knowing whether the first call finished.
    EXPECT_EQ(upgrade.rollback(manifest).value(), rolledBack);
    EXPECT_EQ(errorOf(Upgrade::checkStartup(scratch.data())),
              (Error{"migration-incomplete",
                     "Migration is incomplete or rolled back; resume the upgrade helper before "
                     "collection"}));
}

TEST_F(UpgradeTest, StartUpCheckFollowsThePhase) {
    // Without a manifest there is no migration to wait for. The check succeeds with an empty
    // object, whereas an activated migration returns its id.
    EXPECT_EQ(Upgrade::checkStartup(scratch.data()).value(), QJsonObject());
    build({.cloud = false});
    Upgrade upgrade(*store);
    const QJsonObject manifest = prepare(upgrade).value();
    // The source lists only what the legacy installation had, so a later resume expects the cloud
    // database to be absent still.
    EXPECT_FALSE(manifest["source"].toObject().contains("cloud.sqlite"));
    // A fresh cloud database takes the missing one's place in the backup and must already carry an
    // identity of its own.
    EXPECT_NE(sqlite(data("upgrade/backup/cloud.sqlite"),
                     "SELECT value FROM cloud_metadata WHERE key='installationId';"),
              "");
    // A prepared migration blocks collection too; only the phase "active" lets it start.
    EXPECT_EQ(errorOf(Upgrade::checkStartup(scratch.data()))->code, "migration-incomplete");
    // Without a legacy registration no cloud credential is asked for.
    importAll(upgrade, 2, false);
    ASSERT_TRUE(upgrade.activate(manifest).ok());
    EXPECT_TRUE(Upgrade::checkStartup(scratch.data()).ok());
    // The phase stays "active", so this shows that the check also looks for the installed files.
    QFile::remove(data("cloud.sqlite"));
    EXPECT_EQ(errorOf(Upgrade::checkStartup(scratch.data())),
              (Error{"migration-incomplete", "An activated migration database is missing"}));
}

TEST_F(UpgradeTest, FullImportLeavesTheLegacyFilesByteIdentical) {
    build({.walFrames = true});
    // Guards the set-up: without frames in the -wal file the test would not cover data that has
    // not reached the main file.
    ASSERT_GT(QFile(legacy("printers.sqlite-wal")).size(), 0);
    const auto before = orv::test::directoryHashes(scratch.legacy());
    // The shared-memory file must be among the hashes, because even a reading connection can
    // change it in an ordinary WAL setup.
    ASSERT_TRUE(before.contains("printers.sqlite-shm"));
    {
        Upgrade upgrade(*store);
        const QJsonObject manifest = prepare(upgrade).value();
        importAll(upgrade);
        ASSERT_TRUE(upgrade.activate(manifest).ok());
    }
    // Compared after the engine is gone, since closing the last connection to a WAL database
    // normally checkpoints it and deletes the -wal file.
    EXPECT_EQ(orv::test::directoryHashes(scratch.legacy()), before);
    // One more than the two of the default layout, so the copy takes in the content of the WAL and
    // not just the main file.
    EXPECT_EQ(sqlite(data("printers.sqlite"), "SELECT count(*) FROM snapshots;"), "3");
}

}  // namespace
