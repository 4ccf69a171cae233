#include "core/sqlite.h"

#include <sqlite3.h>

#include <QJsonDocument>

namespace orv {
namespace {

constexpr const char* kReadOnlyPragmas =
    "PRAGMA query_only=ON;PRAGMA cache_size=-2048;PRAGMA temp_store=FILE;";
constexpr const char* kReadWritePragmas =
    "PRAGMA foreign_keys=ON;PRAGMA journal_mode=WAL;PRAGMA cache_size=-2048;"
    "PRAGMA temp_store=FILE;PRAGMA synchronous=FULL;";

QByteArray checkedColumn(StatementOwner& statement, int column) {
    const int length = sqlite3_column_bytes(statement.get(), column);
    if (length > kStoredValueLimit) throwError("size-limit", "Stored record exceeds limit");
    const auto* text = sqlite3_column_text(statement.get(), column);
    if (text == nullptr || length <= 0) return {};
    return QByteArray(reinterpret_cast<const char*>(text), length);
}

}  // namespace

void closeDatabase(sqlite3* connection) { sqlite3_close(connection); }

void finalizeStatement(sqlite3_stmt* statement) { sqlite3_finalize(statement); }

Error databaseError(int resultCode) {
    if (resultCode == SQLITE_FULL) return {"disk-full", "Local storage operation failed"};
    return {"database", "Local storage operation failed"};
}

ConnectionOwner openDatabase(const QString& path, bool readOnly) {
    const QByteArray name = path.toUtf8();
    const int flags = readOnly ? (SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)
                               : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    sqlite3* handle = nullptr;
    const int opened = sqlite3_open_v2(name.constData(), &handle, flags, nullptr);
    if (opened != SQLITE_OK) {
        if (handle != nullptr) sqlite3_close(handle);
        throw databaseError(opened);
    }
    ConnectionOwner owner(handle);
    sqlite3_busy_timeout(handle, 3000);
    sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, kSqliteLengthLimit);
    const int configured = sqlite3_exec(handle, readOnly ? kReadOnlyPragmas : kReadWritePragmas,
                                        nullptr, nullptr, nullptr);
    if (configured != SQLITE_OK) throw databaseError(configured);
    return owner;
}

StatementOwner prepareStatement(sqlite3* connection, const char* sql) {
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
    const int result = sqlite3_exec(connection, sql, nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) throw databaseError(result);
}

std::int64_t queryInt64(sqlite3* connection, const char* sql) {
    StatementOwner statement = prepareStatement(connection, sql);
    return stepStatement(statement) ? sqlite3_column_int64(statement.get(), 0) : 0;
}

QString compactJsonText(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

TransactionGuard::~TransactionGuard() {
    if (!committed_) sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void TransactionGuard::commit() {
    executeSql(connection_, "COMMIT");
    committed_ = true;
}

}  // namespace orv
