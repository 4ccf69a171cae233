/*
 * Checks the database file that a Repository creates, refuses to open, edits and carries along
 * when moved. Most checks read the file through a separate shell process, partly while a
 * Repository still holds it open, so they see what was really committed and not the object's own
 * view. Each test works in a temporary directory of its own, so rows left by one test cannot reach
 * another.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "storage/repository.h"
#include "storage/tests/repository_fixture.h"

namespace orv::test {
namespace {

// Must stay sorted by name, since the query joins the names in that order. An AUTOINCREMENT column
// would make SQLite add its own sqlite_sequence table to this list.
const char* const kTables =
    "alert_state credential_cleanup events forwarding_journal native_credentials native_metadata "
    "printers secrets settings snapshots";
const char* const kIndexes =
    "events_printer forwarding_status snapshots_printer_time snapshots_time";

// Two equal listings mean that no schema object was added, dropped or altered. Automatic indexes
// have a NULL sql, which would turn the whole joined line into NULL without the ifnull.
QString schemaListing(const QString& path) {
    return sqliteShell(
        path,
        "SELECT type||' '||name||' '||ifnull(sql,'') FROM sqlite_master ORDER BY name;"
        "PRAGMA user_version;");
}

// A successful open gives a default Error, so a comparison with an expected error fails instead of
// passing unnoticed.
Error constructionError(const QString& path) {
    try {
        Repository repository(path);
    } catch (const Error& error) {
        return error;
    }
    return {};
}

TEST_F(RepositoryTest, NewFileHoldsTheCurrentSchemaAndReopeningChangesNothing) {
    { Repository repository(dbPath()); }
    EXPECT_EQ(shell("SELECT group_concat(name,' ') FROM (SELECT name FROM sqlite_master WHERE "
                    "type='table' ORDER BY name)"),
              kTables);
    // The sql filter leaves out the indexes that SQLite builds itself for PRIMARY KEY and UNIQUE
    // constraints.
    EXPECT_EQ(shell("SELECT group_concat(name,' ') FROM (SELECT name FROM sqlite_master WHERE "
                    "type='index' AND sql IS NOT NULL ORDER BY name)"),
              kIndexes);
    EXPECT_EQ(shell("PRAGMA user_version"), "2");
    // WAL mode is stored in the file, which is why a second connection can report it.
    EXPECT_EQ(shell("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(shell("SELECT key||'='||value FROM native_metadata"), "forwardingDropped=0");

    // The columns that the update health check expects, in the order it lists them.
    const QStringList indexColumns = {
        "events_printer:printerId,resolvedAt", "forwarding_status:status,created",
        "snapshots_printer_time:printerId,observedAt,id", "snapshots_time:observedAt"};
    // Column order decides which queries an index can serve, so it is rebuilt by seqno:
    // "snapshots_time:observedAt" splits into the index to ask about and the columns expected from
    // it.
    for (const QString& expected : indexColumns) {
        const QString index = expected.section(':', 0, 0);
        EXPECT_EQ(index + ":" +
                      shell(QString("SELECT group_concat(name,',') FROM (SELECT name FROM "
                                    "pragma_index_info('%1') ORDER BY seqno)")
                                .arg(index)),
                  expected);
    }
    // LIMIT 0 fetches no rows, but SQLite still has to resolve each named column to prepare the
    // statement.
    EXPECT_EQ(
        shell("SELECT id,printerId,source,key,message,severity,firstSeen,lastSeen,resolvedAt "
              "FROM events LIMIT 0;SELECT batchId,queueId,created,identity,payload,status FROM "
              "forwarding_journal LIMIT 0;SELECT printerId,reference FROM native_credentials "
              "LIMIT 0;SELECT id,config,latest FROM printers LIMIT 0;SELECT id,printerId,"
              "observedAt,data FROM snapshots LIMIT 0;SELECT id,value FROM alert_state LIMIT 0;"
              "SELECT id,value FROM secrets LIMIT 0;SELECT id,value FROM settings LIMIT 0;"
              "SELECT key,value FROM native_metadata LIMIT 0;"),
        "");

    const QString before = schemaListing(dbPath());
    const QString metadata = shell("SELECT key||'='||value FROM native_metadata");
    // A row added from outside shows that reopening keeps stored settings.
    shell("INSERT INTO settings VALUES(1,'{\"intervalSeconds\":60,\"lowTonerPercent\":5}')");
    { Repository repository(dbPath()); }
    EXPECT_EQ(schemaListing(dbPath()), before);
    EXPECT_EQ(shell("SELECT key||'='||value FROM native_metadata"), metadata);
    EXPECT_EQ(shell("SELECT value FROM settings"), R"({"intervalSeconds":60,"lowTonerPercent":5})");
}

TEST_F(RepositoryTest, RefusesOtherSchemaVersionsWithoutTouchingThem) {
    struct Case {
        int version;
        Error expected;
    };
    // The versions on either side of the current 2.
    const Case cases[] = {
        {1, {"migration-required", "Import a copy of the legacy database first"}},
        {3, {"schema-version", "Database is newer than this application"}},
    };
    for (const Case& c : cases) {
        const QString path = dir.filePath(QString("v%1.sqlite").arg(c.version));
        sqliteShell(path, QString("CREATE TABLE printers(id TEXT PRIMARY KEY,data TEXT);"
                                  "INSERT INTO printers VALUES('old','{}');PRAGMA user_version=%1;")
                              .arg(c.version));
        const QString before = schemaListing(path) + sqliteShell(path, "SELECT * FROM printers");
        EXPECT_EQ(constructionError(path), c.expected) << c.version;
        EXPECT_EQ(schemaListing(path) + sqliteShell(path, "SELECT * FROM printers"), before)
            << c.version;
    }
}

TEST_F(RepositoryTest, RemovingAPrinterCascadesButKeepsItsJournalRows) {
    Repository repository(dbPath());
    // Printer a has a row in each table tied to printers, while b is the control whose rows must
    // survive.
    shell(
        "INSERT INTO printers(id,config) VALUES('a','{}'),('b','{}');"
        "INSERT INTO native_credentials VALUES('a','ref-a');"
        "INSERT INTO snapshots(printerId,observedAt,data) VALUES('a','t','{}'),('b','t','{}');"
        "INSERT INTO events(printerId,source,key,message,severity,firstSeen,lastSeen) "
        "VALUES('a','bits','k','m','warning','t','t');"
        "INSERT INTO alert_state VALUES('a','[]');INSERT INTO secrets VALUES('a','s');"
        "INSERT INTO secrets VALUES('b','s');"
        "INSERT INTO forwarding_journal(batchId,queueId,created,identity,payload) "
        "VALUES('x','q','t','{}','{\"readings\":[]}');");
    EXPECT_EQ(expectOk(repository.removePrinter("a")), QJsonObject({{"id", "a"}}));
    // Removing an unknown id succeeds and echoes the id, so a repeated removal is no error.
    EXPECT_EQ(expectOk(repository.removePrinter("missing")), QJsonObject({{"id", "missing"}}));
    EXPECT_EQ(shell("SELECT (SELECT group_concat(id) FROM printers),"
                    "(SELECT count(*) FROM native_credentials),"
                    "(SELECT group_concat(printerId) FROM snapshots),(SELECT count(*) FROM events),"
                    "(SELECT count(*) FROM alert_state),(SELECT group_concat(id) FROM secrets),"
                    "(SELECT count(*) FROM forwarding_journal)"),
              "b|0|b|0|0|b|1");
}

TEST_F(RepositoryTest, ForeignKeysAreEnforced) {
    Repository repository(dbPath());
    // SQLite enforces foreign keys only on connections that switch them on. With no printers row
    // for "nobody", the write must fail, and the caller gets a general message without SQLite's
    // own text.
    const auto result = repository.setAlertState("nobody", QJsonArray{"offline"});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), (Error{"database", "Local storage operation failed"}));
}

TEST_F(RepositoryTest, PathIsKeptAsGivenAndMovesCarryTheConnection) {
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    {
        // The relative name is resolved while the temporary directory is current, so the file
        // appears there, yet path() still returns the short form.
        Repository relative("relative.sqlite");
        EXPECT_EQ(relative.path(), "relative.sqlite");
        Repository moved(std::move(relative));
        EXPECT_EQ(moved.path(), "relative.sqlite");
        EXPECT_TRUE(moved.settings().ok());
        // A moved-from repository has to answer with an error, not touch the connection it gave
        // away.
        EXPECT_EQ(relative.settings().error().code, "storage");
    }
    // The current directory belongs to the whole process; left unchanged, later tests would start
    // in a directory that the fixture has deleted.
    QDir::setCurrent(previous);
    EXPECT_TRUE(QFile::exists(dir.filePath("relative.sqlite")));
}

}  // namespace
}  // namespace orv::test
