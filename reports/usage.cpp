/*
 * Turns stored printer snapshots into a paged usage report by way of a temporary SQLite database.
 * A page request checks its cursor, builds the scratch database unless the held one was made with
 * equal options, then reads a slice of it. A build takes the printers one at a time, feeds each
 * one's snapshots in time order to a tally and stores the resulting rows beside their sort
 * columns. A build that fails or is cancelled leaves nothing held, so the next request starts
 * over.
 */
#include "reports/usage.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include "core/headers/guard.h"
#include "core/sqlite.h"
#include "core/stored_object.h"
#include "reports/report_workspace.h"
#include "reports/usage_options.h"
#include "reports/usage_tally.h"

namespace orv {
namespace {

constexpr int kProgressSteps = 1000;
constexpr qint64 kCursorLimit = 1000000;
constexpr int kPageLimit = 50;

// The caller gets the JSON in data; the other columns serve to sort it. The index has the column
// order of the query in readPage, so SQLite can walk a page in order without sorting the table.
constexpr const char* kUsageSchema =
    "CREATE TABLE usage(period TEXT,name TEXT,printerId TEXT,unit TEXT,data TEXT);"
    "CREATE INDEX usage_order ON usage(period DESC,name,printerId,unit)";

qint64 readCursor(const QString& cursor, int limit) {
    if (limit < 1 || limit > kPageLimit || cursor.size() > 7) {
        throwError("invalid-input", "Invalid report page");
    }
    if (cursor.isEmpty()) return 0;
    // toLongLong alone would also take signs and surrounding spaces. With at most seven ASCII
    // digits the conversion cannot overflow, and 1000000 is the largest offset accepted.
    for (const QChar digit : cursor) {
        if (digit < u'0' || digit > u'9') throwError("invalid-input", "Invalid report page");
    }
    const qint64 value = cursor.toLongLong();
    if (value > kCursorLimit) throwError("invalid-input", "Invalid report page");
    return value;
}

}  // namespace

struct Usage::Impl {
    QString databasePath;
    std::function<bool()> cancelled;
    QTemporaryDir directory{reportWorkspaceTemplate("usage")};
    ConnectionOwner usage;
    QJsonObject builtOptions;

    // SQLite calls this while a statement runs on the source connection; a nonzero result
    // interrupts that statement, so even one long query can be cancelled.
    static int progress(void* state) {
        const auto* self = static_cast<const Impl*>(state);
        return self->cancelled && self->cancelled() ? 1 : 0;
    }

    void throwIfCancelled() const {
        if (cancelled && cancelled()) throwError("cancelled", "Report cancelled");
    }

    QString usagePath() const { return directory.filePath("usage.sqlite"); }

    // Closes the connection before removing its files, including the side files that write-ahead
    // logging can leave.
    void dropDatabase() {
        usage.reset();
        builtOptions = {};
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(usagePath() + suffix);
    }

    void build(const QJsonObject& options) {
        const UsageOptions normalized = normalizeUsageOptions(options);
        // Compared after normalizing, so a request without a timezone matches a build that named
        // the system zone. Reuse keeps the pages of a report on one build, even if snapshots are
        // stored in between.
        if (usage && builtOptions == normalized.toJson()) return;
        dropDatabase();
        if (!directory.isValid() || !QDir(directory.path()).exists()) {
            throwError("storage", "Cannot create report workspace");
        }
        try {
            usage = buildInto(normalized);
            builtOptions = normalized.toJson();
        } catch (...) {
            // Unwinding has already closed the connections local to buildInto, so the half-written
            // file can be removed.
            dropDatabase();
            throw;
        }
    }

    ConnectionOwner buildInto(const UsageOptions& options) {
        ConnectionOwner scratch = openDatabase(usagePath(), false);
        executeSql(scratch.get(), kUsageSchema);
        ConnectionOwner printers = openDatabase(databasePath, true);
        sqlite3_progress_handler(printers.get(), kProgressSteps, progress, this);
        // One read transaction spans the printer list and the snapshot queries, so they see the
        // same state of the database while others write.
        executeSql(printers.get(), "BEGIN");

        ZoneDays days(options.zone);
        const QString start = days.startOf(options.fromDate);
        // The end is exclusive, so the start of the following day keeps all of toDate. For March
        // 2024 in Europe/Berlin the range runs from 2024-02-29T23:00:00.000Z up to
        // 2024-03-31T22:00:00.000Z, the offset having changed on the last day.
        const QString end = days.startOf(options.toDate.addDays(1));
        QList<QByteArray> configs;
        {
            StatementOwner statement =
                prepareStatement(printers.get(), "SELECT config FROM printers ORDER BY rowid");
            while (stepStatement(statement)) configs.append(columnBytes(statement, 0));
        }
        executeSql(scratch.get(), "BEGIN IMMEDIATE");
        StatementOwner insert = prepareStatement(
            scratch.get(), "INSERT INTO usage(period,name,printerId,unit,data) VALUES(?,?,?,?,?)");
        for (const QByteArray& text : configs) {
            throwIfCancelled();
            const QJsonObject config = parseStoredObject(text);
            const QString printerId = config.value("id").toString();
            UsageTally tally(options, days, printerId, config.value("name").toString());
            StatementOwner snapshots = prepareStatement(
                printers.get(),
                "SELECT observedAt,data FROM snapshots WHERE printerId=? AND observedAt>=? AND "
                "observedAt<? ORDER BY observedAt,id");
            bindValue(snapshots, 1, printerId);
            bindValue(snapshots, 2, start);
            bindValue(snapshots, 3, end);
            while (stepStatement(snapshots)) {
                // The progress handler fires only while SQLite works on the source connection;
                // this check covers the time spent parsing and tallying.
                throwIfCancelled();
                const QString observedAt = columnText(snapshots, 0);
                tally.add(parseStoredObject(columnBytes(snapshots, 1)), observedAt);
            }
            for (const QJsonObject& row : tally.rows()) {
                bindValue(insert, 1, row.value("period").toString());
                bindValue(insert, 2, row.value("name").toString());
                bindValue(insert, 3, printerId);
                bindValue(insert, 4, row.value("unit").toString());
                bindValue(insert, 5, compactJsonText(row));
                stepStatement(insert);
                // The statement must be reset before it can be bound again for the next row.
                sqlite3_reset(insert.get());
            }
        }
        insert.reset();
        throwIfCancelled();
        executeSql(scratch.get(), "COMMIT");
        executeSql(printers.get(), "COMMIT");
        return scratch;
    }

    QJsonObject readPage(qint64 offset, int limit) {
        // Asks for one row more than the page holds, to learn whether another page follows. With
        // offset 100 and limit 50, a 51st row is dropped and sets nextCursor to "150"; with 50
        // rows or fewer, hasMore is false.
        StatementOwner statement = prepareStatement(
            usage.get(),
            "SELECT data FROM usage ORDER BY period DESC,name,printerId,unit LIMIT ? OFFSET ?");
        bindValue(statement, 1, qlonglong(limit + 1));
        bindValue(statement, 2, qlonglong(offset));
        QJsonArray rows;
        bool more = false;
        while (stepStatement(statement)) {
            const QJsonObject row = parseStoredObject(columnBytes(statement, 0));
            if (rows.size() == limit) {
                more = true;
                break;
            }
            rows.append(row);
        }
        return {{"rows", rows},
                {"nextCursor", more ? QString::number(offset + limit) : QString()},
                {"hasMore", more}};
    }
};

Usage::Usage(const QString& databasePath, std::function<bool()> cancelled)
    : d(std::make_unique<Impl>()) {
    d->databasePath = databasePath;
    d->cancelled = std::move(cancelled);
}

// The scratch connection closes first, so the temporary directory can then delete a file that is
// no longer open.
Usage::~Usage() { d->usage.reset(); }

Result<QJsonObject> Usage::page(const QJsonObject& options, const QString& cursor, int limit) {
    return guardStorage([&] {
        const qint64 offset = readCursor(cursor, limit);
        d->throwIfCancelled();
        d->build(options);
        return d->readPage(offset, limit);
    });
}

}  // namespace orv
