/*
 * Turns rows of the printer's alert table into error entries with a key, a message and a severity.
 * Two switchable rules first drop rows that some Pantum models send without a real fault; the
 * remaining rows give one entry each, in the index order of tableRows.
 */
#include "monitoring/readings/reading_sections.h"
#include "monitoring/readings/reading_values.h"
#include "monitoring/snmp/standard_oids.h"

namespace orv {

namespace {

constexpr int kSeverityColumn = 2;
constexpr int kCodeColumn = 7;
constexpr int kDescriptionColumn = 8;
constexpr double kCriticalSeverity = 3;

// Numeric JSON comparison: a string holding the digits never equals the number.
bool equalsNumber(const QJsonValue& value, double number) {
    return value.isDouble() && value.toDouble() == number;
}

}  // namespace

QJsonArray decodePrinterAlerts(const QJsonObject& values, bool quietZero, bool unknownAlert,
                               bool& unspecifiedAlertSeen) {
    QJsonArray entries;
    for (const TableRow& row : tableRows(values, mib::prtAlertEntry)) {
        const QJsonValue severity = row.column(kSeverityColumn);
        const QJsonValue code = row.column(kCodeColumn);
        // Kept beside its text because a missing column also reads as empty text, and the
        // placeholder rule requires a string or an object to be there.
        const QJsonValue rawDescription = row.column(kDescriptionColumn);
        const QString description = readingText(rawDescription);
        const QString trimmed = description.trimmed();

        // Some Pantum models report "Unknown" alerts that carry no fault at all.
        if (unknownAlert && equalsNumber(code, -2) && !equalsNumber(severity, kCriticalSeverity) &&
            trimmed.compare(QLatin1String("Unknown"), Qt::CaseInsensitive) == 0) {
            // Reports the drop to the caller, which adds a remark to the diagnostics; the flag is
            // never cleared here.
            unspecifiedAlertSeen = true;
            continue;
        }
        // An idle Pantum without error bits keeps a placeholder row of code 0.
        if (quietZero && equalsNumber(code, 0) &&
            (equalsNumber(severity, 4) || equalsNumber(severity, 5)) &&
            (rawDescription.isString() || rawDescription.isObject()) &&
            (trimmed.isEmpty() || trimmed == u"0")) {
            continue;
        }
        const QString codeText =
            isFiniteNumber(code) ? numberText(code.toDouble()) : QStringLiteral("unknown");
        QString message = description;
        if (message.isEmpty()) {
            message =
                QStringLiteral("Printer alert ") + (codeText == u"unknown" ? row.index : codeText);
        }
        // Row index 1.5 with code 8 gives the key "alert:1.5:8"; without a numeric code it is
        // "alert:1.5:unknown".
        entries.append(QJsonObject{
            {"key", QStringLiteral("alert:") + row.index + QLatin1Char(':') + codeText},
            {"message", message},
            {"severity", equalsNumber(severity, kCriticalSeverity) ? "critical" : "warning"}});
    }
    return entries;
}

}  // namespace orv
