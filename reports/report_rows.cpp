/*
 * Builds the column titles and the matching row of cells for each report kind. A row is picked by
 * kind and assembled from the source object; the fleet and report kinds also draw on the latest
 * snapshot and the open events. Titles and cells are linked by position alone, so a column added,
 * moved or removed in one place needs the same change in the other. Values missing from the
 * snapshot pass through without an error, while an unknown kind throws.
 */
#include "reports/report_rows.h"

#include <cmath>

#include "core/headers/error.h"
#include "reports/csv_cells.h"
#include "reports/print_counts.h"
#include "reports/printer_status.h"

namespace orv {
namespace {

// A missing or non-object section acts as an empty object, so the result is then undefined rather
// than a failure.
QJsonValue member(const QJsonObject& object, const char* section, const char* name) {
    return object.value(section).toObject().value(name);
}

QString supplyText(const QJsonObject& entry, const QString& staleSuffix) {
    const QJsonValue percent = entry.value("percent");
    QString text = entry.value("description").toString() + QStringLiteral(": ");
    text += percent.isDouble() ? cellText(percent) + u'%' : QStringLiteral("Unavailable");
    return text + staleSuffix;
}

// Returns -1 for anything but a whole number of moderate size: 21 stays 21, while 3.5, text or
// null give -1. The range is tested before the cast because converting a double that does not fit
// an int is undefined.
int supplyType(const QJsonObject& entry) {
    const QJsonValue type = entry.value("type");
    if (!type.isDouble()) return -1;
    const double number = type.toDouble();
    if (!std::isfinite(number) || number != std::trunc(number) || std::fabs(number) > 1e9) {
        return -1;
    }
    return static_cast<int>(number);
}

// A usable type decides alone, and the description is consulted only without one. Type 4 named
// "Toner" is therefore left out, an untyped "Black Toner" is kept, and an untyped "Waste toner" is
// left out.
bool isTonerEntry(const QJsonObject& entry) {
    const int type = supplyType(entry);
    if (type == 3 || type == 5 || type == 6 || type == 21 || type == 22) return true;
    if (type != -1) return false;
    const QString description = entry.value("description").toString();
    return (description.contains("toner", Qt::CaseInsensitive) ||
            description.contains("ink", Qt::CaseInsensitive)) &&
           !description.contains("waste", Qt::CaseInsensitive);
}

// The flag separates the two callers: the status report lists toner entries only and marks old
// readings as stale, while the fleet list shows each supply without a mark.
QString supplyTexts(const QJsonObject& latest, bool reportKind) {
    const QJsonObject supplies = latest.value("supplies").toObject();
    const QString stale = reportKind && supplies.value("availability").toString() != "available"
                              ? QStringLiteral(" (stale)")
                              : QString();
    QStringList texts;
    for (const QJsonValue& supply : supplies.value("value").toArray()) {
        if (reportKind && !isTonerEntry(supply.toObject())) continue;
        texts.append(supplyText(supply.toObject(), stale));
    }
    return texts.join(QStringLiteral("; "));
}

// One text per marker, unlike the single total of the status report, so devices with several
// markers still show their counts here.
QString lifetimeCounters(const QJsonObject& latest) {
    QStringList texts;
    for (const QJsonValue& marker : member(latest, "counters", "value").toArray()) {
        const QJsonObject entry = marker.toObject();
        texts.append(cellText(entry.value("value")) + QStringLiteral(" pages (marker ") +
                     entry.value("index").toString() + u')');
    }
    return texts.join(QStringLiteral("; "));
}

// An empty snapshot means no check has been recorded, so the reachable column says "Not checked"
// instead of giving a yes or no.
QJsonArray fleetRow(const QJsonObject& config, const QJsonObject& latest,
                    const QJsonArray& openEvents) {
    return {config.value("name"),
            config.value("host"),
            member(latest, "model", "value"),
            member(latest, "serial", "value"),
            latest.isEmpty() ? QJsonValue("Not checked") : latest.value("reachable"),
            member(latest, "status", "value"),
            supplyTexts(latest, false),
            lifetimeCounters(latest),
            latest.value("attemptedAt"),
            member(latest, "model", "observedAt"),
            issueText(openEvents)};
}

QJsonArray statusRow(const QJsonObject& config, const QJsonObject& latest,
                     const QJsonArray& openEvents, int lowTonerPercent) {
    // Derived once, so each counter cell and its observed time further along the row come from the
    // same section.
    const QJsonObject counts = derivePrintCounts(latest);
    const QJsonObject color = counts.value("color").toObject();
    const QJsonObject mono = counts.value("mono").toObject();
    const QJsonObject total = counts.value("total").toObject();
    // Tells an absent supply list from one without toner: the first reads "Unavailable", the
    // second leaves the cell empty.
    const bool suppliesListed = member(latest, "supplies", "value").isArray();
    return {config.value("name"),
            config.value("host"),
            counterCell(color),
            counterCell(mono),
            counterCell(total),
            suppliesListed ? supplyTexts(latest, true) : QStringLiteral("Unavailable"),
            readyToPrint(latest, openEvents),
            printerStatusLabel(latest, openEvents, lowTonerPercent),
            issueText(openEvents),
            latest.value("attemptedAt"),
            color.value("observedAt"),
            mono.value("observedAt"),
            total.value("observedAt"),
            member(latest, "supplies", "observedAt")};
}

QJsonArray historyRow(const QJsonObject& event) {
    return {event.value("printerId"), event.value("source"),    event.value("message"),
            event.value("severity"),  event.value("firstSeen"), event.value("lastSeen"),
            event.value("resolvedAt")};
}

// Notes are flattened into one cell, since a row has a fixed number of columns.
QJsonArray usageRow(const QJsonObject& row) {
    QStringList notes;
    for (const QJsonValue& note : row.value("notes").toArray()) notes.append(note.toString());
    return {row.value("name"),
            row.value("period"),
            row.value("unit"),
            row.value("color"),
            row.value("mono"),
            row.value("total"),
            notes.join(QStringLiteral("; "))};
}

}  // namespace

// The order here is the column order of the rows built above: 11 columns for "fleet", 14 for
// "report" and 7 each for "history" and "usage".
QStringList reportHeaders(const QString& kind) {
    if (kind == "fleet") {
        return {"Name",           "Address",        "Model",    "Serial",
                "SNMP reachable", "Status",         "Supplies", "Lifetime counters",
                "Last attempt",   "Model observed", "Issues"};
    }
    if (kind == "report") {
        return {"Name",           "Address",          "Color counter",  "B&W counter",
                "Total counter",  "Toner levels",     "Ready to print", "Status",
                "Errors",         "Last checked",     "Color observed", "B&W observed",
                "Total observed", "Supplies observed"};
    }
    if (kind == "history") {
        return {"Printer ID", "Source",    "Message", "Severity",
                "First seen", "Last seen", "Resolved"};
    }
    if (kind == "usage") {
        return {"Printer", "Period", "Unit", "Color", "B&W", "Total", "Coverage notes"};
    }
    throwError("invalid-input", "Invalid report kind");
}

// The meaning of source depends on the kind: printer configuration for "fleet" and "report", an
// event for "history", a usage record for "usage". The last two ignore the remaining arguments.
QJsonArray reportRow(const QString& kind, const QJsonObject& source, const QJsonObject& latest,
                     const QJsonArray& openEvents, int lowTonerPercent) {
    if (kind == "fleet") return fleetRow(source, latest, openEvents);
    if (kind == "report") return statusRow(source, latest, openEvents, lowTonerPercent);
    if (kind == "history") return historyRow(source);
    if (kind == "usage") return usageRow(source);
    throwError("invalid-input", "Invalid report kind");
}

}  // namespace orv
