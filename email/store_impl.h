/*
 * Gives the Store methods their shared connection and two wrappers for running SQL on it. guarded
 * suits reads and single statements, transaction suits bodies whose steps must succeed or fail
 * together; both clear lockWait first and set it when a lock caused the failure. The private
 * helpers run inside whichever wrapper their caller has opened.
 */
#pragma once

#include <sqlite3.h>

#include <type_traits>

#include "core/headers/guard.h"
#include "core/sqlite.h"
#include "email/store.h"

namespace orv::email {

inline constexpr std::int64_t kIncidentLifetime = 86400;

struct Store::Impl {
    ConnectionOwner connection;
    bool lockWait = false;

    sqlite3* db() const { return connection.get(); }

    // Called while the failing call's result code is still the connection's last one.
    void noteFailure(const Error& error) {
        // The low byte is the primary code, so an extended one such as SQLITE_BUSY_SNAPSHOT (517 &
        // 0xff = 5) counts as SQLITE_BUSY.
        const int code = sqlite3_errcode(db()) & 0xff;
        if (error.code == QLatin1String("database") &&
            (code == SQLITE_BUSY || code == SQLITE_LOCKED))
            lockWait = true;
    }

    template <typename Body>
    auto guarded(Body&& body) {
        lockWait = false;
        return guardWith(storageFallback(), [&] {
            try {
                return body();
            } catch (const Error& error) {
                noteFailure(error);
                throw;
            }
        });
    }

    // body inside BEGIN IMMEDIATE ... COMMIT; the failing call is noted before the rollback.
    template <typename Body>
    auto transaction(Body&& body) {
        return guarded([&] {
            // Takes the write lock up front, so any wait for another writer comes before body has
            // read anything, and what body reads stays current until the commit.
            executeSql(db(), "BEGIN IMMEDIATE");
            TransactionGuard guard(db());
            try {
                auto value = body();
                // Every normal return of body commits, even with false or nullopt; to undo its
                // changes, body must throw.
                guard.commit();
                return value;
            } catch (const Error& error) {
                noteFailure(error);
                throw;
            }
        });
    }

    Settings readSettings();
    void cancel(CancelScope scope, const QStringList& value);
    void prune(std::int64_t now);
    void enqueue(const QString& printerId, const QJsonObject& snapshot,
                 const QList<Condition>& notify, const Settings& settings, std::int64_t now);
};

inline std::int64_t seconds(const QDateTime& time) { return time.toSecsSinceEpoch(); }
inline QDateTime fromSeconds(std::int64_t value) {
    return QDateTime::fromSecsSinceEpoch(value, Qt::UTC);
}

}  // namespace orv::email
