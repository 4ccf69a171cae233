#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>

#include "core/guard.h"
#include "core/snapshot_validator.h"
#include "core/stored_object.h"
#include "storage/latest_snapshot.h"
#include "storage/printer_event.h"
#include "storage/repository_impl.h"
#include "storage/retention_cutoff.h"

namespace orv {
namespace {

constexpr qsizetype kSnapshotLimit = 1048576;
constexpr int kPageLimit = 50;
constexpr int kRetentionDays = 90;

}  // namespace

QJsonObject Repository::Impl::latest(const QString& printerId) {
    auto statement = prepareStatement(db(), "SELECT latest FROM printers WHERE id=?");
    bindValue(statement, 1, printerId);
    if (!stepStatement(statement) || sqlite3_column_type(statement.get(), 0) == SQLITE_NULL) {
        return {};
    }
    return parseStoredObject(columnBytes(statement, 0));
}

void Repository::Impl::upkeepEvents(const QJsonObject& snapshot, const QString& source) {
    const QJsonObject section = snapshot.value("errors").toObject().value(source).toObject();
    // A section that could not be read says nothing about whether its conditions went away.
    if (section.value("availability") != QLatin1String("available") ||
        !section.value("value").isArray()) {
        return;
    }
    const QString printerId = snapshot.value("printerId").toString();
    const QString attemptedAt = snapshot.value("attemptedAt").toString();
    QSet<QString> seen;
    for (const QJsonValue& value : section.value("value").toArray()) {
        const QJsonObject entry = value.toObject();
        const QString severity = entry.value("severity").toString();
        const QString message = entry.value("message").toString();
        const QString key = entry.value("key").toString();
        if (!isReportableEvent(message, severity)) continue;
        seen.insert(key);
        auto open = prepareStatement(db(),
                                     "SELECT id FROM events WHERE printerId=? AND source=? AND "
                                     "key=? AND resolvedAt IS NULL LIMIT 1");
        bindValue(open, 1, printerId);
        bindValue(open, 2, source);
        bindValue(open, 3, key);
        if (stepStatement(open)) {
            const qlonglong id = sqlite3_column_int64(open.get(), 0);
            open.reset();
            auto refresh = prepareStatement(
                db(), "UPDATE events SET lastSeen=?,message=?,severity=? WHERE id=?");
            bindValue(refresh, 1, attemptedAt);
            bindValue(refresh, 2, message);
            bindValue(refresh, 3, severity);
            bindValue(refresh, 4, id);
            stepStatement(refresh);
        } else {
            open.reset();
            auto insert = prepareStatement(db(),
                                           "INSERT INTO events(printerId,source,key,message,"
                                           "severity,firstSeen,lastSeen) VALUES(?,?,?,?,?,?,?)");
            bindValue(insert, 1, printerId);
            bindValue(insert, 2, source);
            bindValue(insert, 3, key);
            bindValue(insert, 4, message);
            bindValue(insert, 5, severity);
            bindValue(insert, 6, attemptedAt);
            bindValue(insert, 7, attemptedAt);
            stepStatement(insert);
        }
    }

    std::vector<qlonglong> gone;
    auto open = prepareStatement(
        db(), "SELECT id,key FROM events WHERE printerId=? AND source=? AND resolvedAt IS NULL");
    bindValue(open, 1, printerId);
    bindValue(open, 2, source);
    while (stepStatement(open)) {
        if (!seen.contains(columnText(open, 1))) {
            gone.push_back(sqlite3_column_int64(open.get(), 0));
        }
    }
    open.reset();
    for (const qlonglong id : gone) {
        auto resolve = prepareStatement(db(), "UPDATE events SET resolvedAt=? WHERE id=?");
        bindValue(resolve, 1, attemptedAt);
        bindValue(resolve, 2, id);
        stepStatement(resolve);
    }
}

QJsonObject Repository::Impl::recordSnapshot(const QJsonObject& snapshot,
                                             const QJsonObject& registration) {
    unwrap(validateSnapshot(snapshot));
    if (QJsonDocument(snapshot).toJson(QJsonDocument::Compact).size() > kSnapshotLimit) {
        throwError("size-limit", "Snapshot exceeds limit");
    }
    return inTransaction(db(), [&] {
        const QString printerId = snapshot.value("printerId").toString();
        const QString attemptedAt = snapshot.value("attemptedAt").toString();

        auto lookup = prepareStatement(db(), "SELECT config FROM printers WHERE id=?");
        bindValue(lookup, 1, printerId);
        // The printer can be deleted while its poll is still running.
        if (!stepStatement(lookup)) throwError("not-found", "Printer was removed");
        const QByteArray config = columnBytes(lookup, 0);
        lookup.reset();

        const QJsonObject merged = mergeLatestSnapshot(snapshot, latest(printerId));
        upkeepEvents(snapshot, QStringLiteral("bits"));
        upkeepEvents(snapshot, QStringLiteral("alerts"));

        const QString mergedText = compactJsonText(merged);
        auto store = prepareStatement(db(), "UPDATE printers SET latest=? WHERE id=?");
        bindValue(store, 1, mergedText);
        bindValue(store, 2, printerId);
        stepStatement(store);

        auto history = prepareStatement(
            db(), "INSERT INTO snapshots(printerId,observedAt,data) VALUES(?,?,?)");
        bindValue(history, 1, printerId);
        bindValue(history, 2, attemptedAt);
        bindValue(history, 3, mergedText);
        stepStatement(history);

        if (!registration.isEmpty()) addForwardingRow(merged, config, registration);
        return merged;
    });
}

Result<QJsonObject> Repository::recordSnapshot(const QJsonObject& snapshot,
                                               const QJsonObject& registration) {
    return guardStorage([&] { return impl().recordSnapshot(snapshot, registration); });
}

Result<QJsonObject> Repository::latest(const QString& printerId) const {
    return guardStorage([&] { return impl().latest(printerId); });
}

Result<QJsonObject> Repository::events(const QString& printerId, std::int64_t cursor,
                                       int limit) const {
    return guardStorage([&] {
        const int pageSize = std::clamp(limit, 1, kPageLimit);
        auto statement = prepareStatement(
            impl().db(),
            "SELECT id,source,key,message,severity,firstSeen,lastSeen,resolvedAt FROM events "
            "WHERE printerId=? AND (?=0 OR id<?) ORDER BY id DESC");
        bindValue(statement, 1, printerId);
        bindValue(statement, 2, qlonglong(cursor));
        bindValue(statement, 3, qlonglong(cursor));
        QJsonArray rows;
        qint64 nextCursor = 0;
        // Routine messages are hidden here too, so a page may examine more rows than it returns.
        while (rows.size() < pageSize && stepStatement(statement)) {
            nextCursor = sqlite3_column_int64(statement.get(), 0);
            const QString severity = columnText(statement, 4);
            const QString message = columnText(statement, 3);
            if (!isReportableEvent(message, severity)) continue;
            const QString source = columnText(statement, 1);
            const QString key = columnText(statement, 2);
            const QString firstSeen = columnText(statement, 5);
            const QString lastSeen = columnText(statement, 6);
            const QJsonValue resolvedAt = sqlite3_column_type(statement.get(), 7) == SQLITE_NULL
                                              ? QJsonValue(QJsonValue::Null)
                                              : QJsonValue(columnText(statement, 7));
            rows.append(QJsonObject{{"id", nextCursor},
                                    {"printerId", printerId},
                                    {"source", source},
                                    {"key", key},
                                    {"message", message},
                                    {"severity", severity},
                                    {"firstSeen", firstSeen},
                                    {"lastSeen", lastSeen},
                                    {"resolvedAt", resolvedAt}});
        }
        return QJsonObject{{"rows", rows}, {"nextCursor", nextCursor}};
    });
}

Result<QJsonObject> Repository::cleanup(const QString& now) {
    return guardStorage([&] {
        const std::optional<QString> found =
            retentionCutoff(now, qint64(kRetentionDays) * 24 * 60 * 60 * 1000);
        if (!found) throwError("invalid-input", "Invalid cleanup time");
        const QString& cutoff = *found;
        Impl& state = impl();
        inTransaction(state.db(), [&] {
            // Open events stay however old they are: the condition is still there.
            for (const char* sql : {"DELETE FROM snapshots WHERE observedAt<?",
                                    "DELETE FROM events WHERE resolvedAt IS NOT NULL AND "
                                    "resolvedAt<?"}) {
                auto statement = prepareStatement(state.db(), sql);
                bindValue(statement, 1, cutoff);
                stepStatement(statement);
            }
        });
        return QJsonObject{{"cutoff", cutoff}};
    });
}

}  // namespace orv
