// The legacy inventory, the row digests and the manifest file, against legacy files built with the
// sqlite3 program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "core/headers/result.h"
#include "core/platform/ownership.h"
#include "core/sqlite.h"
#include "storage/migration_files.h"
#include "storage/migration_inventory.h"
#include "storage/migration_manifest.h"
#include "storage/tests/migration_fixture.h"

namespace {

using orv::Error;
using orv::test::createLegacyInstallation;
using orv::test::sqlite;

const Error kUnsupported{"schema-version",
                         "Legacy schema is unsupported; leave the original installation intact"};
// Expected for additional tables, views and triggers. An additional index is accepted, as one of
// the cases below shows.
const Error kUnknownObjects{"schema-version", "Unknown legacy schema objects"};
const Error kMissingTables{"schema-version", "Legacy database is missing required tables"};

// The error a throwing call raised, or none.
template <typename Call>
std::optional<Error> errorOf(Call&& call) {
    // Only orv::Error becomes a value to compare. An exception of another type passes through and
    // fails the test in GoogleTest, so it can't be mistaken for an expected refusal.
    try {
        call();
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

// Gives each test its own default installation: two printers, a registered cloud database and no
// -wal. Tests may alter the files freely, since the directory goes away with the fixture.
class LegacyFiles : public ::testing::Test {
protected:
    void SetUp() override { createLegacyInstallation(dir.path()); }
    QString printers() const { return dir.filePath("printers.sqlite"); }
    QString cloud() const { return dir.filePath("cloud.sqlite"); }

    QTemporaryDir dir;
};

// The flag tells the inventory which set of tables and which schema version to expect; it has to
// match the file that is passed.
TEST_F(LegacyFiles, InventoryAcceptsTheLegacyLayout) {
    EXPECT_EQ(errorOf([&] { orv::inventoryLegacyDatabase(printers(), false); }), std::nullopt);
    EXPECT_EQ(errorOf([&] { orv::inventoryLegacyDatabase(cloud(), true); }), std::nullopt);
}

TEST(LegacyInventory, RefusesWhatTheImportCannotCarry) {
    struct Case {
        // Chooses both the database that is changed and the flag handed to the inventory.
        bool isCloud;
        const char* change;
        std::optional<Error> expected;
    };
    // Raised when the id column and the id inside the config JSON disagree. Two cases reach it
    // from opposite sides, one by changing the JSON and one by changing the column.
    const Error identity{"corrupt-data", "Printer identity mismatch"};
    // Each change breaks one rule, and the nullopt entries mark where the rules stop: another
    // index, another column or a missing settings row is acceptable. Cloud_State_Copy shows that
    // resembling a known table name is not enough. '[1]' is valid JSON but no object, so it fails
    // as a stored record before any field matters. The singleton cases add ids 2 and 3, as the
    // cloud tables may hold only id 1.
    const std::vector<Case> cases = {
        {false, "PRAGMA user_version=2;", kUnsupported},
        {false, "PRAGMA user_version=0;", kUnsupported},
        {true, "PRAGMA user_version=1;", kUnsupported},
        {false, "CREATE TABLE extra(x);", kUnknownObjects},
        {false, "CREATE VIEW names AS SELECT id FROM printers;", kUnknownObjects},
        {false, "CREATE TRIGGER t AFTER INSERT ON secrets BEGIN SELECT 1; END;", kUnknownObjects},
        {true, "CREATE TABLE Cloud_State_Copy(x);", kUnknownObjects},
        {false, "CREATE INDEX extra_index ON events(key);", std::nullopt},
        {false, "DROP TABLE secrets;", kMissingTables},
        {true, "DROP TABLE cloud_pending;", kMissingTables},
        // A legacy table lacking a column the current schema relies on: the conversion would
        // keep the table without it.
        {false, "ALTER TABLE printers DROP COLUMN latest;", kUnsupported},
        {false, "ALTER TABLE events DROP COLUMN resolvedAt;", kUnsupported},
        {true, "ALTER TABLE cloud_outbox DROP COLUMN collector;", kUnsupported},
        {false, "ALTER TABLE secrets ADD COLUMN extra TEXT;", std::nullopt},
        {false, "UPDATE printers SET config=json_set(config,'$.id','p-9') WHERE id='p-2';",
         identity},
        {false, "UPDATE printers SET id='p-7' WHERE id='p-2';", identity},
        {false, "UPDATE printers SET config=json_set(config,'$.name',' ') WHERE id='p-1';",
         Error{"invalid-input", "Invalid printer name or host"}},
        {false, "UPDATE printers SET config='[1]' WHERE id='p-1';",
         Error{"corrupt-data", "Invalid stored record"}},
        {false, "UPDATE settings SET value='{\"intervalSeconds\":5}';",
         Error{"invalid-input", "Invalid settings or credentials"}},
        {false, "DELETE FROM settings;", std::nullopt},
        {false, "INSERT INTO snapshots VALUES(9,'ghost','2024-03-01T10:00:00.000Z','{}');",
         Error{"corrupt-data", "Migration database has invalid references"}},
        {true, "INSERT INTO cloud_state VALUES(2,'{}');",
         Error{"corrupt-data", "Unexpected cloud singleton record"}},
        {true, "INSERT INTO cloud_pending VALUES(3,'{}');",
         Error{"corrupt-data", "Unexpected cloud singleton record"}},
        {true, "UPDATE cloud_metadata SET value='' WHERE key='installationId';",
         Error{"corrupt-data", "Missing legacy installation identity"}},
        {true, "DELETE FROM cloud_metadata;",
         Error{"corrupt-data", "Missing legacy installation identity"}},
    };
    for (const Case& c : cases) {
        // A new installation for every case, because the changes would otherwise add up and a
        // later case could fail for an earlier reason.
        QTemporaryDir dir;
        createLegacyInstallation(dir.path());
        const QString path = dir.filePath(c.isCloud ? "cloud.sqlite" : "printers.sqlite");
        // Enforcement is switched off in the same session as the change. With it on, sqlite3
        // itself would reject the snapshot of the printer 'ghost', and the inventory would never
        // get to see the broken reference.
        sqlite(path, QString("PRAGMA foreign_keys=OFF;") + c.change);
        EXPECT_EQ(errorOf([&] { orv::inventoryLegacyDatabase(path, c.isCloud); }), c.expected)
            << c.change;
    }
}

TEST(LegacyInventory, BoundsPrintersAndRecords) {
    const Error tooMany{"size-limit", "Migration supports at most 1000 printers"};
    // Both sides of the limit: 1000 printers still pass and 1001 do not. Without the first entry,
    // a limit set too low would go unnoticed.
    for (const auto& [count, expected] :
         std::vector<std::pair<int, std::optional<Error>>>{{1000, std::nullopt}, {1001, tooMany}}) {
        QTemporaryDir dir;
        createLegacyInstallation(dir.path(), {.printers = count});
        EXPECT_EQ(
            errorOf([&] { orv::inventoryLegacyDatabase(dir.filePath("printers.sqlite"), false); }),
            expected)
            << count;
    }

    QTemporaryDir dir;
    createLegacyInstallation(dir.path());
    // hex() turns 8388600 zero bytes into as many pairs of '00', and replace() makes each pair a
    // single 'x'. The padding alone is 8 characters short of 8388608, so the other fields of the
    // configuration are what carry the record over the limit.
    const QString path = dir.filePath("printers.sqlite");
    // A configuration above the 8 MiB cap of a stored record.
    sqlite(path,
           "UPDATE printers SET config=json_set(config,'$.pad',"
           "replace(hex(zeroblob(8388600)),'00','x')) WHERE id='p-1';");
    EXPECT_EQ(errorOf([&] { orv::inventoryLegacyDatabase(path, false); }),
              (Error{"size-limit", "Stored record exceeds limit"}));
}

// The digest as the row format defines it, built here byte by byte.
TEST(RowDigest, HashesStorageClassLengthAndBytesOfEveryColumn) {
    QTemporaryDir dir;
    const QString path = dir.filePath("digest.sqlite");
    // The columns have no declared type, so SQLite converts nothing on insert: '3' stays text and
    // 7 stays an integer. The two rows together cover all five storage classes, plus empty text,
    // an empty blob and zero.
    sqlite(path,
           "CREATE TABLE t(a,b,c,d,e); INSERT INTO t VALUES(7,'ab',NULL,x'00ff',1.5);"
           "INSERT INTO t VALUES(-12,'',x'',0,'3');");
    // A value is written as class, length and bytes, separated by colons, with SQLite's own type
    // codes: 1 integer, 2 real, 3 text, 4 blob, 5 null. Thus 'ab' becomes 3:2:ab and NULL becomes
    // 5:0: with nothing after it. The triple right after "row;" is not one of the five columns; it
    // is 1 for the first row and 2 for the second.
    QByteArray input =
        "row;1:1:1"
        "1:1:7"
        "3:2:ab"
        "5:0:"
        "4:2:";
    // The length is given explicitly, as a plain string literal would end at its leading zero byte
    // and the blob would be lost from the expected input.
    input += QByteArray("\x00\xff", 2);
    input += "2:3:1.5";
    // Empty text (3:0:) and an empty blob (4:0:) differ by their class alone, and both differ from
    // the null above. The length of -12 is 3 because the sign counts.
    input +=
        "row;1:1:2"
        "1:3:-12"
        "3:0:"
        "4:0:"
        "1:1:0"
        "3:1:3";
    const auto connection = orv::openDatabase(path, true);
    EXPECT_EQ(
        orv::tableDigest(connection.get(), "t"),
        QString::fromLatin1(QCryptographicHash::hash(input, QCryptographicHash::Sha256).toHex()));

    // A table without rows has the digest of no input at all, so neither the table's name nor its
    // columns take part in the digest.
    const QString empty = dir.filePath("empty.sqlite");
    sqlite(empty, "CREATE TABLE t(a);");
    EXPECT_EQ(
        orv::tableDigest(orv::openDatabase(empty, true).get(), "t"),
        QString::fromLatin1(QCryptographicHash::hash({}, QCryptographicHash::Sha256).toHex()));
}

TEST_F(LegacyFiles, DigestsChangeForTheChangedTableOnly) {
    const QJsonObject original = orv::tableDigests(printers(), false);
    // QJsonObject keeps its keys sorted, so this list has to be alphabetical whatever order the
    // tables are read in.
    EXPECT_EQ(original.keys(), QStringList({"alert_state", "events", "printers", "secrets",
                                            "settings", "snapshots"}));

    // A second installation built from the same script must give the same digests, otherwise the
    // differences looked for below could come from the file rather than from its rows.
    QTemporaryDir twin;
    createLegacyInstallation(twin.path());
    EXPECT_EQ(orv::tableDigests(twin.filePath("printers.sqlite"), false), original);

    struct Case {
        const char* change;
        const char* table;
    };
    // The first change swaps the case of one letter and keeps the length, so only the value's
    // bytes can reveal it. The second removes a row, and the third replaces a value.
    for (const Case& c : std::vector<Case>{
             {"UPDATE secrets SET value='{\"community\":\"legacy-sealeD\"}';", "secrets"},
             {"DELETE FROM snapshots WHERE id=2;", "snapshots"},
             {"UPDATE alert_state SET value=1;", "alert_state"},
         }) {
        QTemporaryDir dir;
        createLegacyInstallation(dir.path());
        const QString path = dir.filePath("printers.sqlite");
        sqlite(path, c.change);
        const QJsonObject changed = orv::tableDigests(path, false);
        // Checks every table and not just the changed one: the comparison has to be true for the
        // named table and false for the other five.
        for (const QString& table : orv::legacyPrinterTables()) {
            EXPECT_EQ(changed[table] != original[table], table == QLatin1String(c.table))
                << c.change << " " << table.toStdString();
        }
    }

    // The same byte as a blob and as text differs only in its storage class (a TEXT column turns
    // numbers into text, so a blob stands in for the integer here).
    sqlite(printers(), "UPDATE alert_state SET value=x'31';");
    const QJsonObject asBlob = orv::tableDigests(printers(), false);
    // The text '1' is the byte 0x31, the same as the blob before it, so the hashed input changes
    // from 4:1:1 to 3:1:1.
    sqlite(printers(), "UPDATE alert_state SET value='1';");
    EXPECT_NE(orv::tableDigests(printers(), false)["alert_state"], asBlob["alert_state"]);
}

TEST_F(LegacyFiles, DigestRefusesValuesAboveNineMebibytes) {
    const Error oversized{"size-limit", "Migration record exceeds supported size"};
    // 0x900000 is 9437184 bytes, exactly 9 MiB, and is still accepted; one byte more is refused.
    // The digest therefore reads values that the inventory's 8 MiB limit on stored records would
    // reject.
    for (const auto& [length, expected] : std::vector<std::pair<int, std::optional<Error>>>{
             {0x900000, std::nullopt}, {0x900001, oversized}}) {
        sqlite(printers(),
               QString("UPDATE snapshots SET data=zeroblob(%1) WHERE id=2;").arg(length));
        EXPECT_EQ(errorOf([&] { orv::tableDigests(printers(), false); }), expected) << length;
    }
}

// Works on a manifest inside a temporary directory that also plays the native directory, so
// nativeDir matches the place the file is loaded from.
class ManifestFile : public ::testing::Test {
protected:
    QString path() const { return dir.path() + "/upgrade.json"; }
    // Puts raw bytes in place without going through saveMigrationManifest, so tests can store
    // content that saving would not produce. It returns void because ASSERT_TRUE needs that; a
    // failed open ends this helper but not the calling test.
    void write(const QByteArray& bytes) {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    std::optional<Error> loadError() {
        return errorOf([&] { orv::loadMigrationManifest(dir.path()); });
    }

    // Has to be declared before manifest, whose initializer asks it for its path.
    QTemporaryDir dir;
    QJsonObject manifest{{"version", 1},
                         {"id", "0b7c2f4e-8a51-4c3f-9d2e-6f1a2b3c4d5e"},
                         {"legacyDir", "/legacy"},
                         {"nativeDir", dir.path()},
                         {"source", QJsonObject{}},
                         {"phase", "importing"}};
};

TEST_F(ManifestFile, SavesCompactSortedAndPrivate) {
    orv::saveMigrationManifest(path(), manifest);
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The exact text matters here: keys in sorted order, no white space and no line break at the
    // end.
    EXPECT_EQ(file.readAll(),
              "{\"id\":\"0b7c2f4e-8a51-4c3f-9d2e-6f1a2b3c4d5e\",\"legacyDir\":\"/legacy\","
              "\"nativeDir\":\"" +
                  dir.path().toUtf8() + "\",\"phase\":\"importing\",\"source\":{},\"version\":1}");
    EXPECT_EQ(orv::test::permissionBits(path()), 0600);
    EXPECT_EQ(orv::loadMigrationManifest(dir.path()), manifest);

    // A manifest with a second name is no private file: neither replaced nor read.
    ASSERT_EQ(::link(QFile::encodeName(path()).constData(),
                     QFile::encodeName(dir.path() + "/other").constData()),
              0);
    // A changed phase makes this a real replacement, so the refusal can't be explained by
    // identical content.
    QJsonObject changed = manifest;
    changed["phase"] = "active";
    EXPECT_EQ(errorOf([&] { orv::saveMigrationManifest(path(), changed); }),
              orv::localOwnershipError());
}

TEST_F(ManifestFile, LoadRefusesInvalidFields) {
    const Error invalid{"migration-manifest", "Invalid migration manifest"};
    struct Case {
        const char* key;
        QJsonValue value;
        std::optional<Error> expected;
    };
    // The types are checked as well as the values: version "1" is refused although 1 is valid. An
    // id may be written with or without braces, phase names are case-sensitive, and nativeDir has
    // to name the directory being loaded.
    const std::vector<Case> cases = {
        {"version", 2, invalid},
        {"version", "1", invalid},
        {"id", "not-a-uuid", invalid},
        {"id", "{0b7c2f4e-8a51-4c3f-9d2e-6f1a2b3c4d5e}", std::nullopt},
        {"nativeDir", "/elsewhere", invalid},
        {"legacyDir", 3, invalid},
        {"phase", "Active", invalid},
        {"phase", "rolled-back", std::nullopt},
    };
    for (const Case& c : cases) {
        QJsonObject changed = manifest;
        changed.insert(c.key, c.value);
        // toJson() without a format writes indented text, so the two accepted cases also show that
        // loading does not depend on the compact form that saving uses.
        write(QJsonDocument(changed).toJson());
        EXPECT_EQ(loadError(), c.expected) << c.key;
    }
    // An array parses as JSON but is no object. It fails earlier than the field checks, with the
    // error of a stored record.
    write("[]");
    EXPECT_EQ(loadError(), (Error{"corrupt-data", "Invalid stored record"}));
}

TEST_F(ManifestFile, LoadIsBoundedToOneMebibyte) {
    // The compact text is the base that gets padded with spaces to exactly 1048576 bytes, which is
    // still accepted, and then to one byte more.
    const QByteArray compact = QJsonDocument(manifest).toJson(QJsonDocument::Compact);
    for (const auto& [size, expected] : std::vector<std::pair<qsizetype, std::optional<Error>>>{
             {1048576, std::nullopt},
             {1048577, Error{"migration-manifest", "Cannot read migration manifest"}}}) {
        // JSON allows white space after the object, so only the size changes.
        write(compact + QByteArray(size - compact.size(), ' '));
        EXPECT_EQ(loadError(), expected) << size;
    }
}

TEST(MigrationFiles, HashAndCopyKeepExactBytes) {
    QTemporaryDir dir;
    const QString source = dir.filePath("source");
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray bytes(200000, '\0');
    // 7 has no common factor with 256, so the low byte of i * 7 runs through all 256 values before
    // it repeats. Zero bytes, line breaks and bytes above 127 all occur, which a copy treating the
    // data as text would damage.
    for (int i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
    file.write(bytes);
    // Writes out what QFile still buffers; otherwise the copy could miss the end of the data.
    file.close();

    orv::copyMigrationFile(source, dir.filePath("copy"));
    EXPECT_EQ(orv::test::fileHash(dir.filePath("copy")), orv::test::fileHash(source));
    EXPECT_EQ(orv::hashMigrationFile(dir.filePath("copy")),
              QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    // The source was created with whatever mode the umask allows, so the copy's 0600 is set by the
    // copying itself.
    EXPECT_EQ(orv::test::permissionBits(dir.filePath("copy")), 0600);
    // A missing file raises an error here, whereas the fixture's fileHash answers with an empty
    // array.
    EXPECT_EQ(errorOf([&] { orv::hashMigrationFile(dir.filePath("missing")); }),
              (Error{"migration-io", "Cannot read migration copy"}));
}

TEST_F(LegacyFiles, OnlineBackupIsOneFileWithTheRowsOfAWalSource) {
    QTemporaryDir source;
    createLegacyInstallation(source.path(), {.walFrames = true});
    const QString legacy = source.filePath("printers.sqlite");
    // Makes sure the premise holds: with an empty -wal, the rest would pass without testing
    // anything about it.
    ASSERT_GT(QFile(legacy + "-wal").size(), 0);
    const QString target = dir.filePath("backup.sqlite");
    // Left over from an interrupted run.
    QFile partial(target + ".partial");
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    partial.write("stale");
    partial.close();

    orv::backupMigrationDatabase(legacy, target);
    EXPECT_FALSE(QFile::exists(target + ".partial"));
    EXPECT_FALSE(QFile::exists(target + "-wal"));
    // The source is read through its -wal here, so equal digests mean that the row found only
    // there has reached the backup.
    EXPECT_EQ(orv::tableDigests(target, false), orv::tableDigests(legacy, false));
    // Two snapshots from the base script and one from the -wal. The digests alone would also agree
    // if both readings had missed the third.
    EXPECT_EQ(sqlite(target, "SELECT count(*) FROM snapshots;"), "3");
}

}  // namespace
