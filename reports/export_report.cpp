/*
 * Streams a report as CSV to a device: one header line, then a line per row, with the numbers of
 * rows and bytes as the result. Usage reports are paged through Usage; the other kinds read the
 * database over one connection inside one transaction, so printers and their events come from the
 * same state of the data. Cancellation is tested around each row and, through SQLite's progress
 * handler, inside long statements. A cancelled or failed export leaves the lines already written
 * in the output.
 */
#include "reports/export_report.h"

#include <sqlite3.h>

#include <cmath>

#include <QHash>
#include <QIODevice>
#include <QJsonArray>

#include "core/headers/guard.h"
#include "core/sqlite.h"
#include "core/stored_object.h"
#include "monitoring/alert_classification.h"
#include "reports/csv_cells.h"
#include "reports/report_rows.h"
#include "reports/usage.h"

namespace orv {
namespace {

constexpr int kDefaultLowToner = 20;
constexpr int kProgressSteps = 1000;
constexpr int kUsagePage = 50;

void checkCancelled(const ExportContext& context) {
    if (context.cancelled && context.cancelled()) throwError("cancelled", "Export cancelled");
}

// SQLite calls this during a running statement, and a nonzero return interrupts it. That makes a
// slow query stop even when it has not yet produced a row for checkCancelled to run on.
int progressCallback(void* context) {
    return exportProgress(*static_cast<const ExportContext*>(context));
}

// The header goes through write and counts only towards bytes; writeRow and writeRowLine also
// count a row. A report on three printers gives rows 3 from four lines.
class LineWriter {
public:
    explicit LineWriter(QIODevice& output) : output_(output) {}

    void write(const QJsonArray& cells) { writeLine(csvLine(cells)); }
    void writeLine(const QByteArray& line) {
        if (output_.write(line) != line.size()) {
            throwError("write-failed", "Export could not be written");
        }
        bytes_ += line.size();
    }
    void writeRow(const QJsonArray& cells) {
        write(cells);
        ++rows_;
    }
    void writeRowLine(const QByteArray& line) {
        writeLine(line);
        ++rows_;
    }
    QJsonObject result() const { return {{"rows", rows_}, {"bytes", bytes_}}; }

private:
    QIODevice& output_;
    qint64 rows_ = 0;
    qint64 bytes_ = 0;
};

// isActionableAlert of a stored event's message and severity, remembered for the export: its rows
// repeat a few messages many times, and the classification is a handful of pattern matches.
class ActionableMemo {
public:
    bool operator()(QByteArrayView message, QByteArrayView severity) {
        QByteArray key;
        key.reserve(severity.size() + 1 + message.size());
        // The zero byte separates the two parts, so severity "ab" with message "c" and severity
        // "a" with message "bc" get different keys. The key is a copy, since the views do not
        // outlast the current row.
        key.append(severity).append('\0').append(message);
        const auto known = known_.constFind(key);
        if (known != known_.cend()) return known.value();
        const bool actionable = isActionableAlert(
            {{"message", QString::fromUtf8(message)}, {"severity", QString::fromUtf8(severity)}});
        // A full memo is emptied as a whole, which bounds the memory and costs only repeated
        // classifications.
        if (known_.size() >= kMaxRemembered) known_.clear();
        known_.insert(key, actionable);
        return actionable;
    }

private:
    static constexpr qsizetype kMaxRemembered = 4096;
    QHash<QByteArray, bool> known_;
};

// A text column as stored, without a copy; NULL reads as empty. The limit of columnText holds.
QByteArrayView columnView(StatementOwner& statement, int column) {
    const auto* text = sqlite3_column_text(statement.get(), column);
    const int length = sqlite3_column_bytes(statement.get(), column);
    if (length > kStoredValueLimit) throwError("size-limit", "Stored record exceeds limit");
    if (text == nullptr || length <= 0) return {};
    return QByteArrayView(reinterpret_cast<const char*>(text), length);
}

int lowTonerPercent(sqlite3* connection) {
    StatementOwner statement =
        prepareStatement(connection, "SELECT value FROM settings WHERE id=1");
    if (!stepStatement(statement)) return kDefaultLowToner;
    const QJsonValue value = parseStoredObject(columnBytes(statement, 0)).value("lowTonerPercent");
    const double number = value.toDouble(std::nan(""));
    // A missing settings row, a value that is no number, a fraction or a huge number gives the
    // default: 15 is used as it is, 15.5 becomes 20. The bound of 1e9 also keeps the cast within
    // int. A percentage range is not enforced here.
    if (!value.isDouble() || !std::isfinite(number) || number != std::trunc(number) ||
        std::fabs(number) > 1e9) {
        return kDefaultLowToner;
    }
    return static_cast<int>(number);
}

void exportHistory(const ExportContext& context, sqlite3* connection, LineWriter& writer) {
    StatementOwner events = prepareStatement(
        connection,
        "SELECT printerId,source,message,severity,firstSeen,lastSeen,resolvedAt FROM events "
        "ORDER BY printerId,id DESC");
    constexpr int kColumns = 7;
    // These are positions in the SELECT above, and that column order is also the order of the
    // cells in each line, so the two must change together.
    constexpr int kMessage = 2;
    constexpr int kSeverity = 3;
    ActionableMemo actionable;
    QByteArray line;
    QByteArrayView cells[kColumns];
    while (stepStatement(events)) {
        checkCancelled(context);
        // NULL writes as an empty cell, as the empty text does.
        for (int column = 0; column < kColumns; ++column)
            cells[column] = columnView(events, column);
        // Events that are not actionable are left out of the file and of the row count. The cells
        // are views into the current row, so the line has to be built before the next step.
        if (!actionable(cells[kMessage], cells[kSeverity])) continue;
        line.clear();
        for (int column = 0; column < kColumns; ++column) {
            if (column > 0) line += ',';
            appendCsvCell(line, cells[column]);
        }
        line += "\r\n";
        checkCancelled(context);
        writer.writeRowLine(line);
    }
}

QJsonArray openEvents(const ExportContext& context, StatementOwner& statement,
                      ActionableMemo& actionable, const QString& printerId) {
    // One prepared statement serves all printers. SQLite refuses to bind a statement that is still
    // being stepped, so it is reset first.
    sqlite3_reset(statement.get());
    bindValue(statement, 1, printerId);
    QJsonArray events;
    while (stepStatement(statement)) {
        checkCancelled(context);
        const QByteArrayView message = columnView(statement, 0);
        const QByteArrayView severity = columnView(statement, 1);
        if (!actionable(message, severity)) continue;
        // fromUtf8 copies the text, which must outlive the step to the next event.
        events.append(QJsonObject{{"message", QString::fromUtf8(message)},
                                  {"severity", QString::fromUtf8(severity)}});
    }
    return events;
}

void exportPrinters(const ExportContext& context, sqlite3* connection, const QString& kind,
                    LineWriter& writer) {
    const int threshold = lowTonerPercent(connection);
    StatementOwner openEventRows = prepareStatement(
        connection,
        "SELECT message,severity FROM events WHERE printerId=? AND resolvedAt IS NULL "
        "ORDER BY id DESC");
    ActionableMemo actionable;
    StatementOwner printers =
        prepareStatement(connection, "SELECT config,latest FROM printers ORDER BY rowid");
    while (stepStatement(printers)) {
        checkCancelled(context);
        const QJsonObject config = parseStoredObject(columnBytes(printers, 0));
        // NULL in the latest column becomes an empty object, so such a printer still gets its row.
        const QJsonObject latest = sqlite3_column_type(printers.get(), 1) == SQLITE_NULL
                                       ? QJsonObject()
                                       : parseStoredObject(columnBytes(printers, 1));
        const QJsonArray events =
            openEvents(context, openEventRows, actionable, config.value("id").toString());
        const QJsonArray cells = reportRow(kind, config, latest, events, threshold);
        checkCancelled(context);
        writer.writeRow(cells);
    }
}

void exportUsage(const ExportContext& context, const QJsonObject& filters, LineWriter& writer) {
    // Usage gets the database path and the cancel callback, not the connection used for the other
    // kinds.
    Usage usage(context.databasePath, context.cancelled);
    QString cursor;
    // An empty cursor means the first page on the way in and no further page on the way out, so
    // the test has to come after the fetch.
    do {
        checkCancelled(context);
        const QJsonObject page = unwrap(usage.page(filters, cursor, kUsagePage));
        for (const QJsonValue& row : page.value("rows").toArray()) {
            const QJsonArray cells = reportRow("usage", row.toObject(), {}, {}, kDefaultLowToner);
            checkCancelled(context);
            writer.writeRow(cells);
        }
        cursor = page.value("nextCursor").toString();
    } while (!cursor.isEmpty());
}

QJsonObject runExport(const ExportContext& context, const QString& kind, const QJsonObject& filters,
                      QIODevice& output) {
    checkCancelled(context);
    // The header line doubles as the check of the kind, before anything is written.
    const QStringList headers = reportHeaders(kind);
    LineWriter writer(output);
    writer.write(QJsonArray::fromStringList(headers));
    if (kind == "usage") {
        exportUsage(context, filters, writer);
        checkCancelled(context);
        return writer.result();
    }

    ConnectionOwner connection = openDatabase(context.databasePath, true);
    // SQLite keeps this pointer as long as the handler is set, so the context must outlive the
    // connection. Exports run within the caller's call, which ensures that.
    sqlite3_progress_handler(connection.get(), kProgressSteps, progressCallback,
                             const_cast<ExportContext*>(&context));
    executeSql(connection.get(), "BEGIN");
    if (kind == "history") {
        exportHistory(context, connection.get(), writer);
    } else {
        // Every kind but usage and history lands here; reportHeaders has seen the kind by then,
        // and reportRow chooses the cells for it.
        exportPrinters(context, connection.get(), kind, writer);
    }
    executeSql(connection.get(), "COMMIT");
    // Closing the connection before the last check means that a late cancel is reported with the
    // database already released.
    connection.reset();
    checkCancelled(context);
    return writer.result();
}

}  // namespace

// Without a callback the export cannot be cancelled, and this gives 0.
int exportProgress(const ExportContext& context) {
    return context.cancelled && context.cancelled() ? 1 : 0;
}

Result<QJsonObject> exportReport(const ExportContext& context, const QString& kind,
                                 const QJsonObject& filters, QIODevice& output) {
    return guardStorage([&] { return runExport(context, kind, filters, output); });
}

}  // namespace orv
