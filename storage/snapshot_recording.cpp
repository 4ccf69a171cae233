/*
 * Records one poll of a printer and serves what recordings leave behind: the latest state, the
 * event list and the history that cleanup shortens. A snapshot is validated and measured, then
 * merged with the stored latest state inside one transaction that also updates the events, the
 * latest column, the history and, for a registered collector, the forwarding journal. The event
 * steps share one set of prepared statements for the length of a recording. The public methods run
 * their work under guardStorage and hand back a Result.
 */
#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>

#include "core/headers/guard.h"
#include "core/snapshot_validator.h"
#include "core/stored_object.h"
#include "storage/latest_snapshot.h"
#include "storage/printer_event.h"
#include "storage/repository_impl.h"
#include "storage/retention_cutoff.h"

namespace orv {
namespace {

// In bytes of compact JSON; a snapshot of exactly this size is still accepted.
constexpr qsizetype kSnapshotLimit = 1048576;
constexpr int kPageLimit = 50;
constexpr int kRetentionDays = 90;

// At least the length of the value's compact JSON text: every UTF-16 unit of a string or key
// takes at most six bytes (an escape), a number at most 32, and each separator one.
qint64 compactBound(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::String:
            // Two quotes plus six bytes per unit: "ab" counts as 14 although its text takes 4.
            return 2 + 6 * qint64(value.toString().size());
        case QJsonValue::Array: {
            const QJsonArray array = value.toArray();
            // Brackets plus one separator per element, so [1,2] is bounded by 2 + 2 + 64 = 68.
            qint64 bound = 2 + array.size();
            for (const QJsonValue& element : array) bound += compactBound(element);
            return bound;
        }
        case QJsonValue::Object: {
            const QJsonObject object = value.toObject();
            qint64 bound = 2 + object.size();
            for (auto it = object.begin(); it != object.end(); ++it) {
                // The 3 stands for the key's two quotes and its colon; the comma is already in
                // object.size().
                bound += 3 + 6 * qint64(it.key().size()) + compactBound(it.value());
            }
            return bound;
        }
        // Numbers, booleans and null all get the figure for the longest number.
        default:
            return 32;
    }
}

// Whether the compact JSON text of the object has at most limit bytes; written out only when a
// cheap upper bound of its length does not settle it.
bool fitsCompactLimit(const QJsonObject& object, qsizetype limit) {
    // A bound above the limit proves nothing, so only then is the text written out. One member "a"
    // holding 200000 plain letters is bounded by 1200014, over 1048576, yet its text has 200008
    // bytes and fits.
    if (compactBound(object) <= limit) return true;
    return QJsonDocument(object).toJson(QJsonDocument::Compact).size() <= limit;
}

}  // namespace

// An unknown printer and one that has never been recorded both give an empty object, so callers
// cannot tell them apart here.
QJsonObject Repository::Impl::latest(const QString& printerId) {
    auto statement = prepareStatement(db(), "SELECT latest FROM printers WHERE id=?");
    bindValue(statement, 1, printerId);
    if (!stepStatement(statement) || sqlite3_column_type(statement.get(), 0) == SQLITE_NULL) {
        return {};
    }
    return parseStoredObject(columnBytes(statement, 0));
}

// The texts are indexed by Kind, so their order must follow the enum. The returned reference
// points into this object, and a second get of the same kind resets that statement, ending any
// read still running on it. Callers bind every parameter again after each get.
StatementOwner& Repository::Impl::EventStatements::get(Kind kind) {
    static const char* const sql[Kinds] = {
        "SELECT id FROM events WHERE printerId=? AND source=? AND key=? AND resolvedAt IS NULL "
        "LIMIT 1",
        "UPDATE events SET lastSeen=?,message=?,severity=? WHERE id=?",
        "INSERT INTO events(printerId,source,key,message,severity,firstSeen,lastSeen) "
        "VALUES(?,?,?,?,?,?,?)",
        "SELECT id,key FROM events WHERE printerId=? AND source=? AND resolvedAt IS NULL",
        "UPDATE events SET resolvedAt=? WHERE id=?",
    };
    StatementOwner& statement = statements_[kind];
    if (statement) {
        resetStatement(statement);
    } else {
        statement = prepareStatement(db_, sql[kind]);
    }
    return statement;
}

// Works in two passes: the first refreshes or opens an event for each reported entry, the second
// resolves open events that were not reported. With A and B open and a snapshot reporting B and C,
// B is refreshed, C is opened and A is resolved. An available but empty list therefore resolves
// everything open for this source.
void Repository::Impl::upkeepEvents(const QJsonObject& snapshot, const QString& source,
                                    EventStatements& statements) {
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
        // A skipped entry does not reach seen, so an event still open under its key is resolved in
        // the second pass.
        if (!isReportableEvent(message, severity)) continue;
        seen.insert(key);
        // The lookup runs for each entry, even for a key already seen: a repeated key finds the
        // row just opened and refreshes it, so no second open row appears.
        StatementOwner& open = statements.get(EventStatements::FindOpen);
        bindValue(open, 1, printerId);
        bindValue(open, 2, source);
        bindValue(open, 3, key);
        if (stepStatement(open)) {
            // The id must be read before the reset, after which the row's columns are no longer
            // available.
            const qlonglong id = sqlite3_column_int64(open.get(), 0);
            resetStatement(open);
            StatementOwner& refresh = statements.get(EventStatements::Refresh);
            bindValue(refresh, 1, attemptedAt);
            bindValue(refresh, 2, message);
            bindValue(refresh, 3, severity);
            bindValue(refresh, 4, id);
            stepStatement(refresh);
        } else {
            resetStatement(open);
            StatementOwner& insert = statements.get(EventStatements::Open);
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

    // The ids are collected before anything is updated, because Resolve changes the resolvedAt
    // column that ListOpen filters on, and SQLite does not define what a running SELECT sees of
    // such changes.
    std::vector<qlonglong> gone;
    StatementOwner& open = statements.get(EventStatements::ListOpen);
    bindValue(open, 1, printerId);
    bindValue(open, 2, source);
    while (stepStatement(open)) {
        if (!seen.contains(columnText(open, 1))) {
            gone.push_back(sqlite3_column_int64(open.get(), 0));
        }
    }
    resetStatement(open);
    for (const qlonglong id : gone) {
        StatementOwner& resolve = statements.get(EventStatements::Resolve);
        bindValue(resolve, 1, attemptedAt);
        bindValue(resolve, 2, id);
        stepStatement(resolve);
    }
}

// The checks come before the transaction, so a refused snapshot costs no database work. Inside it,
// the previous state must be read before the latest column is overwritten, since the merge needs
// it.
QJsonObject Repository::Impl::recordSnapshot(const QJsonObject& snapshot,
                                             const QJsonObject& registration) {
    unwrap(validateSnapshot(snapshot));
    if (!fitsCompactLimit(snapshot, kSnapshotLimit)) {
        throwError("size-limit", "Snapshot exceeds limit");
    }
    return inTransaction(db(), [&] {
        const QString printerId = snapshot.value("printerId").toString();
        const QString attemptedAt = snapshot.value("attemptedAt").toString();

        // The printer row is read once, for its configuration and its latest state.
        auto lookup = prepareStatement(db(), "SELECT config,latest FROM printers WHERE id=?");
        bindValue(lookup, 1, printerId);
        // The printer can be deleted while its poll is still running.
        if (!stepStatement(lookup)) throwError("not-found", "Printer was removed");
        const QByteArray config = columnBytes(lookup, 0);
        const QJsonObject previous = sqlite3_column_type(lookup.get(), 1) == SQLITE_NULL
                                         ? QJsonObject()
                                         : parseStoredObject(columnBytes(lookup, 1));
        // The lookup is finished here, before the same row is updated below.
        lookup.reset();

        const QJsonObject merged = mergeLatestSnapshot(snapshot, previous);
        // Both sources run the same statements, once per reported condition.
        EventStatements events(db());
        // Events follow the snapshot itself, not the merged state, so only what this poll reported
        // can refresh or resolve them.
        upkeepEvents(snapshot, QStringLiteral("bits"), events);
        upkeepEvents(snapshot, QStringLiteral("alerts"), events);

        // Serialised once, as UTF-8, for the latest column, the history row and the sections
        // of the journal row alike.
        const CompactMemberTexts mergedTexts = compactMemberTexts(merged);
        const QByteArray mergedText = compactObjectText(merged, mergedTexts);
        auto store = prepareStatement(db(), "UPDATE printers SET latest=? WHERE id=?");
        bindUtf8(store, 1, mergedText);
        bindValue(store, 2, printerId);
        stepStatement(store);

        // Each recording adds a row, even when nothing changed, and it holds the merged state
        // rather than the bare snapshot. observedAt is the time of the attempt, which cleanup
        // later compares with its cutoff.
        auto history = prepareStatement(
            db(), "INSERT INTO snapshots(printerId,observedAt,data) VALUES(?,?,?)");
        bindValue(history, 1, printerId);
        bindValue(history, 2, attemptedAt);
        bindUtf8(history, 3, mergedText);
        stepStatement(history);

        // An empty registration means nothing is queued for forwarding. Otherwise the journal row
        // shares the transaction, so a reading and its journal row are stored together or not at
        // all.
        if (!registration.isEmpty()) addForwardingRow(merged, mergedTexts, config, registration);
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

// Pages run from the newest event to older ones. Cursor 0 starts at the top; any other value
// continues below that id, so a caller passes back the nextCursor it received.
Result<QJsonObject> Repository::events(const QString& printerId, std::int64_t cursor,
                                       int limit) const {
    return guardStorage([&] {
        // A limit of 0 or less becomes 1, and 200 becomes 50.
        const int pageSize = std::clamp(limit, 1, kPageLimit);
        auto statement = prepareStatement(
            impl().db(),
            "SELECT id,source,key,message,severity,firstSeen,lastSeen,resolvedAt FROM events "
            "WHERE printerId=? AND (?=0 OR id<?) ORDER BY id DESC");
        bindValue(statement, 1, printerId);
        bindValue(statement, 2, qlonglong(cursor));
        bindValue(statement, 3, qlonglong(cursor));
        QJsonArray rows;
        // Stays 0 when no row was left to examine. Sent back as a cursor, that 0 would start again
        // at the newest event, so it marks the end.
        qint64 nextCursor = 0;
        // Routine messages are hidden here too, so a page may examine more rows than it returns.
        while (rows.size() < pageSize && stepStatement(statement)) {
            // Set before the filter, so hidden rows count as passed. With ids 9, 8 and 7, a page
            // size of 2 and 8 hidden, the page holds 9 and 7 and the next one starts below 7.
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

// Ninety days before 2026-05-01T00:00:00.000Z is 2026-01-31T00:00:00.000Z; rows from exactly that
// moment stay, as the comparison is strict. Comparing as text gives time order only while stored
// times have the cutoff's fixed form.
Result<QJsonObject> Repository::cleanup(const QString& now) {
    return guardStorage([&] {
        // The product is 7776000000, too large for a 32-bit int, so the first factor is widened
        // before multiplying.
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
