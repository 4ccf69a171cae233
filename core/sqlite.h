#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVariant>

#include "core/headers/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orv {

void closeDatabase(sqlite3* connection);
void finalizeStatement(sqlite3_stmt* statement);

struct ConnectionCloser {
    void operator()(sqlite3* connection) const { closeDatabase(connection); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { finalizeStatement(statement); }
};
using ConnectionOwner = std::unique_ptr<sqlite3, ConnectionCloser>;
using StatementOwner = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

inline constexpr int kSqliteLengthLimit = 0x900000;
inline constexpr qsizetype kStoredValueLimit = 0x800000;

// Every routine below throws orv::Error; callers run them inside their store's guard.
ConnectionOwner openDatabase(const QString& path, bool readOnly);
StatementOwner prepareStatement(sqlite3* connection, const char* sql);
StatementOwner& bindValue(StatementOwner& statement, int index, const QVariant& value);
// Binds text that is already UTF-8, such as compact JSON, without converting it again.
StatementOwner& bindUtf8(StatementOwner& statement, int index, const QByteArray& text);
bool stepStatement(StatementOwner& statement);
// Makes a prepared statement ready to be bound and stepped again.
void resetStatement(StatementOwner& statement);
QString columnText(StatementOwner& statement, int column);
QByteArray columnBytes(StatementOwner& statement, int column);
void executeSql(sqlite3* connection, const char* sql);
std::int64_t queryInt64(sqlite3* connection, const char* sql);
Error databaseError(int resultCode);
QString compactJsonText(const QJsonObject& object);

// Rolls back a "BEGIN IMMEDIATE" block unless commit() ran.
class TransactionGuard {
public:
    explicit TransactionGuard(sqlite3* connection) : connection_(connection) {}
    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;
    ~TransactionGuard();

    void commit();

private:
    sqlite3* connection_;
    bool committed_ = false;
};

// Runs body inside BEGIN IMMEDIATE ... COMMIT, rolling back when it throws.
template <typename Body>
auto inTransaction(sqlite3* connection, Body&& body) {
    executeSql(connection, "BEGIN IMMEDIATE");
    TransactionGuard guard(connection);
    if constexpr (std::is_void_v<decltype(body())>) {
        body();
        guard.commit();
    } else {
        auto value = body();
        guard.commit();
        return value;
    }
}

struct DatabaseConnection {
    ConnectionOwner connection;
    sqlite3* get() const { return connection.get(); }
};

}  // namespace orv
