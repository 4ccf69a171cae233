#include "storage/legacy_database_hold.h"

#include <sqlite3.h>

#include "core/headers/error.h"
#include "core/sqlite.h"

namespace orv {

void LegacyDatabaseHold::Release::operator()(sqlite3* connection) const {
    sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(connection);
}

LegacyDatabaseHold LegacyDatabaseHold::take(const QString& path) {
    const QByteArray name = path.toUtf8();
    sqlite3* handle = nullptr;
    // No create, no busy timeout and no PRAGMAs: a writing legacy collector fails this at once.
    const int opened = sqlite3_open_v2(name.constData(), &handle,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        if (handle != nullptr) sqlite3_close(handle);
        throwError("legacy-busy", "Close the legacy collector before migrating");
    }
    // As the last connection to a WAL file it would otherwise checkpoint into the legacy file and
    // remove its write-ahead log on close.
    const int configured =
        sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
    if (configured != SQLITE_OK) {
        sqlite3_close(handle);
        throw databaseError(configured);
    }
    if (sqlite3_exec(handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(handle);
        throwError("legacy-busy", "Close the legacy collector before migrating");
    }
    return LegacyDatabaseHold(std::unique_ptr<sqlite3, Release>(handle));
}

LegacyDatabaseHold::LegacyDatabaseHold(std::unique_ptr<sqlite3, Release> connection)
    : connection_(std::move(connection)) {}

LegacyDatabaseHold::LegacyDatabaseHold(LegacyDatabaseHold&&) noexcept = default;
LegacyDatabaseHold& LegacyDatabaseHold::operator=(LegacyDatabaseHold&&) noexcept = default;
LegacyDatabaseHold::~LegacyDatabaseHold() = default;

}  // namespace orv
