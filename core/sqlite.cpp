/*
 * Wraps SQLite connections and statements in owners that release them, and turns SQLite failures
 * into thrown errors. openDatabase registers a connection with a process-wide cache;
 * prepareStatement and executeSql first look there for an idle statement of the same text, and a
 * StatementOwner going away puts its statement back. Closing a connection empties its cache entry
 * first, so statement owners must be gone before their connection's owner.
 */
#include "core/sqlite.h"

#include <sqlite3.h>

#include <cctype>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QJsonDocument>

namespace orv {
namespace {

constexpr const char* kReadOnlyPragmas =
    "PRAGMA query_only=ON;PRAGMA cache_size=-2048;PRAGMA temp_store=FILE;";
// Foreign keys are off by default and set per connection, so this has to run at each open. A
// negative cache size is in KiB: -2048 is 2 MiB. In WAL mode, FULL syncs the log at each commit.
constexpr const char* kReadWritePragmas =
    "PRAGMA foreign_keys=ON;PRAGMA journal_mode=WAL;PRAGMA cache_size=-2048;"
    "PRAGMA temp_store=FILE;PRAGMA synchronous=FULL;";

// Copies the column out, because SQLite's pointer dies with the next step or reset. A value of
// exactly 8388608 bytes passes and one byte more throws; the connection's own length limit is
// higher, so such a value can still be read as far as this check. NULL gives an empty array.
QByteArray checkedColumn(StatementOwner& statement, int column) {
    const int length = sqlite3_column_bytes(statement.get(), column);
    if (length > kStoredValueLimit) throwError("size-limit", "Stored record exceeds limit");
    const auto* text = sqlite3_column_text(statement.get(), column);
    if (text == nullptr || length <= 0) return {};
    return QByteArray(reinterpret_cast<const char*>(text), length);
}

// Statements of the connections opened here are kept after use, reset, and handed out again for
// the same text: preparing costs more than most of the statements themselves. A statement is
// only ever in one owner's hands or idle here; the connection's closing finalizes the idle ones.
constexpr std::size_t kIdleStatementLimit = 96;

// Together with std::equal_to<>, is_transparent lets find() take a string_view, so a lookup builds
// no std::string.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

// One text can have several idle statements, as when two owners used it at once. count is their
// total over the texts and must change with each push and pop.
struct IdleStatements {
    std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> byText;
    std::size_t count = 0;
};

// The mutex guards the map and its entries, not the connections themselves.
struct StatementCache {
    std::mutex mutex;
    std::unordered_map<sqlite3*, IdleStatements> connections;
};

StatementCache& statementCache() {
    static StatementCache cache;
    return cache;
}

void registerConnection(sqlite3* connection) {
    StatementCache& cache = statementCache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    cache.connections.try_emplace(connection);
}

sqlite3_stmt* takeIdleStatement(sqlite3* connection, std::string_view sql) {
    StatementCache& cache = statementCache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    const auto found = cache.connections.find(connection);
    if (found == cache.connections.end()) return nullptr;
    IdleStatements& idle = found->second;
    const auto text = idle.byText.find(sql);
    if (text == idle.byText.end() || text->second.empty()) return nullptr;
    sqlite3_stmt* statement = text->second.back();
    // The emptied list stays under its text, ready for the statement's return.
    text->second.pop_back();
    --idle.count;
    return statement;
}

// False when the statement's connection keeps no statements or already keeps enough.
bool keepIdleStatement(sqlite3_stmt* statement) {
    const char* sql = sqlite3_sql(statement);
    if (sql == nullptr) return false;
    // Reset first, as finalizing would, so an idle statement holds no read transaction; outside
    // the lock, which other threads' connections share.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    StatementCache& cache = statementCache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    const auto found = cache.connections.find(sqlite3_db_handle(statement));
    // With 96 idle statements already held, the next is refused and the caller finalizes it.
    if (found == cache.connections.end() || found->second.count >= kIdleStatementLimit) {
        return false;
    }
    IdleStatements& idle = found->second;
    auto text = idle.byText.find(std::string_view(sql));
    // The key is an owned copy, since the text from sqlite3_sql goes away with its statement.
    if (text == idle.byText.end()) text = idle.byText.try_emplace(std::string(sql)).first;
    text->second.push_back(statement);
    ++idle.count;
    return true;
}

// Hands the idle statements to the caller, which finalizes them outside the lock. With the entry
// erased, keepIdleStatement refuses this connection from then on.
std::vector<sqlite3_stmt*> forgetConnection(sqlite3* connection) {
    StatementCache& cache = statementCache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    std::vector<sqlite3_stmt*> statements;
    const auto found = cache.connections.find(connection);
    if (found == cache.connections.end()) return statements;
    for (auto& [text, idle] : found->second.byText) {
        statements.insert(statements.end(), idle.begin(), idle.end());
    }
    cache.connections.erase(found);
    return statements;
}

// A comment after the statement is not space, so such text counts as a script.
bool onlySpace(const char* text) {
    for (; text != nullptr && *text != '\0'; ++text) {
        if (std::isspace(static_cast<unsigned char>(*text)) == 0) return false;
    }
    return true;
}

}  // namespace

void closeDatabase(sqlite3* connection) {
    // sqlite3_close refuses to close a connection that still has unfinalized statements, so the
    // idle ones go first.
    for (sqlite3_stmt* statement : forgetConnection(connection)) sqlite3_finalize(statement);
    sqlite3_close(connection);
}

void finalizeStatement(sqlite3_stmt* statement) {
    if (statement == nullptr || keepIdleStatement(statement)) return;
    sqlite3_finalize(statement);
}

// Just a full disk gets its own code; other failures share "database".
Error databaseError(int resultCode) {
    if (resultCode == SQLITE_FULL) return {"disk-full", "Local storage operation failed"};
    return {"database", "Local storage operation failed"};
}

ConnectionOwner openDatabase(const QString& path, bool readOnly) {
    const QByteArray name = path.toUtf8();
    // NOMUTEX drops SQLite's lock on the connection, so two threads must not use one connection at
    // the same time.
    const int flags = readOnly ? (SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)
                               : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    sqlite3* handle = nullptr;
    const int opened = sqlite3_open_v2(name.constData(), &handle, flags, nullptr);
    if (opened != SQLITE_OK) {
        // A failed open can still return a handle, which has to be closed.
        if (handle != nullptr) sqlite3_close(handle);
        throw databaseError(opened);
    }
    registerConnection(handle);
    ConnectionOwner owner(handle);
    sqlite3_busy_timeout(handle, 3000);
    sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, kSqliteLengthLimit);
    const int configured = sqlite3_exec(handle, readOnly ? kReadOnlyPragmas : kReadWritePragmas,
                                        nullptr, nullptr, nullptr);
    if (configured != SQLITE_OK) throw databaseError(configured);
    return owner;
}

StatementOwner prepareStatement(sqlite3* connection, const char* sql) {
    if (sqlite3_stmt* idle = takeIdleStatement(connection, sql)) return StatementOwner(idle);
    sqlite3_stmt* statement = nullptr;
    const int prepared = sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr);
    StatementOwner owner(statement);
    if (prepared != SQLITE_OK) throw databaseError(prepared);
    return owner;
}

StatementOwner& bindValue(StatementOwner& statement, int index, const QVariant& value) {
    int bound = SQLITE_OK;
    const int type = value.typeId();
    if (value.isNull()) {
        bound = sqlite3_bind_null(statement.get(), index);
    } else if (type == QMetaType::LongLong || type == QMetaType::Int) {
        bound = sqlite3_bind_int64(statement.get(), index, value.toLongLong());
    } else {
        // Types other than the two integer ones go in as text, so a bool true is bound as "true".
        // SQLITE_TRANSIENT makes SQLite copy the bytes, which end with this scope.
        const QByteArray text = value.toString().toUtf8();
        bound = sqlite3_bind_text(statement.get(), index, text.constData(),
                                  static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    if (bound != SQLITE_OK) throw databaseError(bound);
    return statement;
}

StatementOwner& bindUtf8(StatementOwner& statement, int index, const QByteArray& text) {
    const int bound = sqlite3_bind_text(statement.get(), index, text.constData(),
                                        static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (bound != SQLITE_OK) throw databaseError(bound);
    return statement;
}

// True means a row is ready to read, false that the statement has finished; other results throw.
bool stepStatement(StatementOwner& statement) {
    const int stepped = sqlite3_step(statement.get());
    if (stepped == SQLITE_ROW) return true;
    if (stepped == SQLITE_DONE) return false;
    throw databaseError(stepped);
}

void resetStatement(StatementOwner& statement) {
    // A failed step has already thrown its error; the reset would only repeat it.
    sqlite3_reset(statement.get());
    sqlite3_clear_bindings(statement.get());
}

QString columnText(StatementOwner& statement, int column) {
    return QString::fromUtf8(checkedColumn(statement, column));
}

QByteArray columnBytes(StatementOwner& statement, int column) {
    return checkedColumn(statement, column);
}

void executeSql(sqlite3* connection, const char* sql) {
    // One statement, such as BEGIN IMMEDIATE or COMMIT, runs as a kept statement; a script of
    // several goes to sqlite3_exec.
    sqlite3_stmt* statement = takeIdleStatement(connection, sql);
    if (statement == nullptr) {
        const char* tail = nullptr;
        const int prepared = sqlite3_prepare_v2(connection, sql, -1, &statement, &tail);
        // Preparing runs nothing, so after a script's first statement was compiled, sqlite3_exec
        // can still run the whole text from the start. Text that fails to compile goes there too,
        // and its error is thrown from there.
        if (prepared != SQLITE_OK || statement == nullptr || !onlySpace(tail)) {
            sqlite3_finalize(statement);
            const int result = sqlite3_exec(connection, sql, nullptr, nullptr, nullptr);
            if (result != SQLITE_OK) throw databaseError(result);
            return;
        }
    }
    StatementOwner owner(statement);
    // Rows are discarded; stepping to the end completes the statement.
    while (stepStatement(owner)) {
    }
}

// Reads the first column of the first row; no row gives 0, and so does NULL.
std::int64_t queryInt64(sqlite3* connection, const char* sql) {
    StatementOwner statement = prepareStatement(connection, sql);
    return stepStatement(statement) ? sqlite3_column_int64(statement.get(), 0) : 0;
}

QString compactJsonText(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

TransactionGuard::~TransactionGuard() {
    // Calls sqlite3_exec directly because executeSql can throw, and a throw from a destructor
    // would end the program.
    if (!committed_) sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void TransactionGuard::commit() {
    executeSql(connection_, "COMMIT");
    // Set after COMMIT succeeds: when COMMIT throws, the flag is still false and the destructor
    // rolls back.
    committed_ = true;
}

}  // namespace orv
