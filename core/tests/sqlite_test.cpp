/*
 * Exercises the SQLite helpers against real database files: opening, binding, reading columns,
 * transactions, statement reuse and the mapping of SQLite result codes to Error values. Each
 * fixture test works in its own temporary directory, so databases do not leak from one test to the
 * next. Failures surface as thrown Error objects, which thrownBy turns into values that can be
 * compared.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <functional>

#include "core/sqlite.h"

namespace {

using orv::Error;

// Runs the body and hands back the Error it threw. When nothing is thrown the result is a default
// Error, so a comparison with a filled-in expected error fails as it should. Exceptions of other
// types pass through to the test framework.
Error thrownBy(const std::function<void()>& body) {
    try {
        body();
    } catch (const Error& error) {
        return error;
    }
    return {};
}

// The general storage error, shared by the checks below whose cause has no code of its own.
const Error kDatabase{"database", "Local storage operation failed"};

class Sqlite : public ::testing::Test {
protected:
    // Created anew for each test and deleted with its files when the fixture is destroyed.
    QTemporaryDir dir;
    QString path(const char* name) const { return dir.filePath(name); }
};

TEST_F(Sqlite, OpensReadWriteInWalAndRefusesMissingReadOnly) {
    // A read-only open must fail on a missing file and must not leave an empty one behind, which
    // the next line checks.
    EXPECT_EQ(thrownBy([&] { orv::openDatabase(path("missing.sqlite"), true); }), kDatabase);
    EXPECT_FALSE(QFile::exists(path("missing.sqlite")));

    auto db = orv::openDatabase(path("a.sqlite"), false);
    auto mode = orv::prepareStatement(db.get(), "PRAGMA journal_mode");
    ASSERT_TRUE(orv::stepStatement(mode));
    EXPECT_EQ(orv::columnText(mode, 0), "wal");
    // Foreign key enforcement is a per-connection setting that SQLite normally leaves off, so
    // opening has to switch it on each time. A synchronous value of 2 is SQLite's FULL mode.
    EXPECT_EQ(orv::queryInt64(db.get(), "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(orv::queryInt64(db.get(), "PRAGMA synchronous"), 2);
}

TEST_F(Sqlite, ReadOnlyConnectionRefusesWrites) {
    {
        // The inner scope closes the writing connection before the file is opened again read-only.
        auto db = orv::openDatabase(path("a.sqlite"), false);
        orv::executeSql(db.get(), "CREATE TABLE t(v)");
    }
    auto ro = orv::openDatabase(path("a.sqlite"), true);
    EXPECT_EQ(thrownBy([&] { orv::executeSql(ro.get(), "INSERT INTO t VALUES(1)"); }), kDatabase);
    EXPECT_EQ(orv::queryInt64(ro.get(), "SELECT count(*) FROM t"), 0);
}

TEST_F(Sqlite, BindsByVariantKind) {
    auto db = orv::openDatabase(path("a.sqlite"), false);
    auto st = orv::prepareStatement(db.get(),
                                    "SELECT typeof(?1), typeof(?2), typeof(?3), ?3, "
                                    "typeof(?4), ?4, typeof(?5), ?5, typeof(?6), typeof(?7)");
    // The variant's type decides the storage class, not its content. An invalid variant becomes
    // NULL, but a null QString is still text. Signed integers bind as integers; a bool, a double
    // and an unsigned int go in as text.
    orv::bindValue(st, 1, QVariant());
    orv::bindValue(st, 2, QVariant(QString()));
    orv::bindValue(st, 3, QVariant(true));
    orv::bindValue(st, 4, QVariant(qlonglong(161)));
    orv::bindValue(st, 5, QVariant(2.5));
    orv::bindValue(st, 6, QVariant(int(3)));
    orv::bindValue(st, 7, QVariant(uint(3)));
    ASSERT_TRUE(orv::stepStatement(st));
    // One entry per result column. Parameters 3, 4 and 5 yield two columns each, type and then
    // value, so seven parameters give ten columns: the bool true is the pair "text", "true".
    const QStringList expected = {"null", "text", "text", "true",    "integer",
                                  "161",  "text", "2.5",  "integer", "text"};
    for (int i = 0; i < expected.size(); ++i) EXPECT_EQ(orv::columnText(st, i), expected[i]) << i;
}

TEST_F(Sqlite, ColumnCapAndLengthLimit) {
    auto db = orv::openDatabase(path("a.sqlite"), false);
    orv::executeSql(db.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
    // The cap on reading is 8388608 bytes (8 MiB). Both rows can be stored, but the second is one
    // byte over and is refused when its column is read.
    orv::executeSql(db.get(), "INSERT INTO t VALUES(1, zeroblob(8388608)), (2, zeroblob(8388609))");
    auto st = orv::prepareStatement(db.get(), "SELECT v FROM t ORDER BY id");
    ASSERT_TRUE(orv::stepStatement(st));
    EXPECT_EQ(orv::columnBytes(st, 0).size(), 8388608);
    ASSERT_TRUE(orv::stepStatement(st));
    EXPECT_EQ(thrownBy([&] { orv::columnText(st, 0); }),
              (Error{"size-limit", "Stored record exceeds limit"}));
    st.reset();
    // At 9437185 bytes (9 MiB and one byte) the insert itself fails, and with the general database
    // error instead of "size-limit".
    EXPECT_EQ(
        thrownBy([&] { orv::executeSql(db.get(), "INSERT INTO t VALUES(3, zeroblob(9437185))"); }),
        kDatabase);
}

TEST_F(Sqlite, FullDatabaseIsDiskFull) {
    auto db = orv::openDatabase(path("a.sqlite"), false);
    orv::executeSql(db.get(), "CREATE TABLE t(v BLOB)");
    // Leaves room for two more pages. With SQLite's default page size of 4096 bytes the blob of
    // 100000 needs about 25, so the insert runs out of space. The limit belongs to the connection,
    // so the insert has to use the same one.
    orv::executeSql(db.get(),
                    "PRAGMA max_page_count=" +
                        QByteArray::number(orv::queryInt64(db.get(), "PRAGMA page_count") + 2));
    EXPECT_EQ(
        thrownBy([&] { orv::executeSql(db.get(), "INSERT INTO t VALUES(zeroblob(100000))"); }),
        (Error{"disk-full", "Local storage operation failed"}));
}

TEST_F(Sqlite, TransactionRollsBackUnlessCommitted) {
    auto db = orv::openDatabase(path("a.sqlite"), false);
    orv::executeSql(db.get(), "CREATE TABLE t(v)");
    // The error thrown inside the body must reach the caller unchanged, after the row inserted
    // before it has been rolled back.
    EXPECT_EQ(thrownBy([&] {
                  orv::inTransaction(db.get(), [&] {
                      orv::executeSql(db.get(), "INSERT INTO t VALUES(1)");
                      orv::throwError("x", "y");
                  });
              }),
              (Error{"x", "y"}));
    EXPECT_EQ(orv::queryInt64(db.get(), "SELECT count(*) FROM t"), 0);
    orv::inTransaction(db.get(), [&] { orv::executeSql(db.get(), "INSERT INTO t VALUES(1)"); });
    EXPECT_EQ(orv::queryInt64(db.get(), "SELECT count(*) FROM t"), 1);
    // No row matches, and queryInt64 answers 0 for an empty result.
    EXPECT_EQ(orv::queryInt64(db.get(), "SELECT v FROM t WHERE v = 99"), 0);
}

// Statements come back from a kept pool: one dropped in the middle of its rows must come back
// reset and unbound, a script must still run every statement, and closing must leave nothing
// open (the last clean close of a WAL database removes its -wal file).
TEST_F(Sqlite, KeptStatementsComeBackResetAndCloseWithTheConnection) {
    auto db = orv::openDatabase(path("a.sqlite"), false);
    orv::executeSql(db.get(), "CREATE TABLE t(v);CREATE TABLE u(w)");
    orv::executeSql(db.get(), "INSERT INTO t VALUES(1),(2)");
    // Table u is created by the second statement of the script, so this query works only if the
    // script ran past its first statement.
    EXPECT_EQ(orv::queryInt64(db.get(), "SELECT count(*) FROM u"), 0);

    // Kept purely to compare addresses; it owns nothing and is not used to run the statement.
    sqlite3_stmt* first = nullptr;
    {
        // Two rows are waiting but one is read, so the statement goes back to the pool in the
        // middle of its result.
        auto rows = orv::prepareStatement(db.get(), "SELECT v, typeof(?1) FROM t ORDER BY v");
        orv::bindValue(rows, 1, QVariant(7));
        ASSERT_TRUE(orv::stepStatement(rows));
        first = rows.get();
    }
    auto again = orv::prepareStatement(db.get(), "SELECT v, typeof(?1) FROM t ORDER BY v");
    EXPECT_EQ(again.get(), first);
    EXPECT_FALSE(sqlite3_stmt_busy(again.get()));
    ASSERT_TRUE(orv::stepStatement(again));
    // The value 1 shows that the rows start over, and "null" that the 7 bound earlier is gone;
    // with it still bound the type would be "integer".
    EXPECT_EQ(sqlite3_column_int64(again.get(), 0), 1);
    EXPECT_EQ(orv::columnText(again, 1), "null");
    // The same text asked for while one is out gets a statement of its own.
    auto second = orv::prepareStatement(db.get(), "SELECT v, typeof(?1) FROM t ORDER BY v");
    EXPECT_NE(second.get(), again.get());
    // Both statements are given back before the connection is closed below.
    again.reset();
    second.reset();

    orv::inTransaction(db.get(), [&] { orv::executeSql(db.get(), "INSERT INTO u VALUES(1)"); });
    db.reset();
    EXPECT_TRUE(QFile::exists(path("a.sqlite")));
    EXPECT_FALSE(QFile::exists(path("a.sqlite-wal")));
}

TEST(CompactJsonText, HasNoWhiteSpace) {
    EXPECT_EQ(orv::compactJsonText({{"a", 1}, {"b", QJsonArray{1, 2}}}), R"({"a":1,"b":[1,2]})");
}

TEST(DatabaseError, MapsPrimaryCodes) {
    // A full disk keeps a code of its own; the other primary codes listed below share the general
    // error.
    EXPECT_EQ(orv::databaseError(SQLITE_FULL).code, "disk-full");
    for (int code : {SQLITE_BUSY, SQLITE_LOCKED, SQLITE_IOERR, SQLITE_CORRUPT, SQLITE_TOOBIG,
                     SQLITE_CONSTRAINT, SQLITE_CANTOPEN, SQLITE_MISUSE}) {
        EXPECT_EQ(orv::databaseError(code), kDatabase) << code;
    }
}

}  // namespace
