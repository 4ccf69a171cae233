#include "reports/export_report.h"

#include <sqlite3.h>

#include <cmath>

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

int progressCallback(void* context) {
    return exportProgress(*static_cast<const ExportContext*>(context));
}

class LineWriter {
public:
    explicit LineWriter(QIODevice& output) : output_(output) {}

    void write(const QJsonArray& cells) {
        const QByteArray line = csvLine(cells);
        if (output_.write(line) != line.size()) {
            throwError("write-failed", "Export could not be written");
        }
        bytes_ += line.size();
    }
    void writeRow(const QJsonArray& cells) {
        write(cells);
        ++rows_;
    }
    QJsonObject result() const { return {{"rows", rows_}, {"bytes", bytes_}}; }

private:
    QIODevice& output_;
    qint64 rows_ = 0;
    qint64 bytes_ = 0;
};

// NULL as null, any other value as its UTF-8 text (size-checked).
QJsonValue nullableText(StatementOwner& statement, int column) {
    if (sqlite3_column_type(statement.get(), column) == SQLITE_NULL) return QJsonValue::Null;
    return columnText(statement, column);
}

int lowTonerPercent(sqlite3* connection) {
    StatementOwner statement =
        prepareStatement(connection, "SELECT value FROM settings WHERE id=1");
    if (!stepStatement(statement)) return kDefaultLowToner;
    const QJsonValue value = parseStoredObject(columnBytes(statement, 0)).value("lowTonerPercent");
    const double number = value.toDouble(std::nan(""));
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
    static const char* const names[] = {"printerId", "source",   "message",   "severity",
                                        "firstSeen", "lastSeen", "resolvedAt"};
    while (stepStatement(events)) {
        checkCancelled(context);
        QJsonObject event;
        for (int column = 0; column < 7; ++column) {
            event.insert(names[column], nullableText(events, column));
        }
        if (!isActionableAlert(event)) continue;
        const QJsonArray cells = reportRow("history", event, {}, {}, kDefaultLowToner);
        checkCancelled(context);
        writer.writeRow(cells);
    }
}

QJsonArray openEvents(const ExportContext& context, sqlite3* connection, const QString& printerId) {
    StatementOwner statement = prepareStatement(
        connection,
        "SELECT message,severity FROM events WHERE printerId=? AND resolvedAt IS NULL "
        "ORDER BY id DESC");
    bindValue(statement, 1, printerId);
    QJsonArray events;
    while (stepStatement(statement)) {
        checkCancelled(context);
        const QJsonObject event{{"message", columnText(statement, 0)},
                                {"severity", columnText(statement, 1)}};
        if (isActionableAlert(event)) events.append(event);
    }
    return events;
}

void exportPrinters(const ExportContext& context, sqlite3* connection, const QString& kind,
                    LineWriter& writer) {
    const int threshold = lowTonerPercent(connection);
    StatementOwner printers =
        prepareStatement(connection, "SELECT config,latest FROM printers ORDER BY rowid");
    while (stepStatement(printers)) {
        checkCancelled(context);
        const QJsonObject config = parseStoredObject(columnBytes(printers, 0));
        const QJsonObject latest = sqlite3_column_type(printers.get(), 1) == SQLITE_NULL
                                       ? QJsonObject()
                                       : parseStoredObject(columnBytes(printers, 1));
        const QJsonArray events = openEvents(context, connection, config.value("id").toString());
        const QJsonArray cells = reportRow(kind, config, latest, events, threshold);
        checkCancelled(context);
        writer.writeRow(cells);
    }
}

void exportUsage(const ExportContext& context, const QJsonObject& filters, LineWriter& writer) {
    Usage usage(context.databasePath, context.cancelled);
    QString cursor;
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
    sqlite3_progress_handler(connection.get(), kProgressSteps, progressCallback,
                             const_cast<ExportContext*>(&context));
    executeSql(connection.get(), "BEGIN");
    if (kind == "history") {
        exportHistory(context, connection.get(), writer);
    } else {
        exportPrinters(context, connection.get(), kind, writer);
    }
    executeSql(connection.get(), "COMMIT");
    connection.reset();
    checkCancelled(context);
    return writer.result();
}

}  // namespace

int exportProgress(const ExportContext& context) {
    return context.cancelled && context.cancelled() ? 1 : 0;
}

Result<QJsonObject> exportReport(const ExportContext& context, const QString& kind,
                                 const QJsonObject& filters, QIODevice& output) {
    return guardStorage([&] { return runExport(context, kind, filters, output); });
}

}  // namespace orv
