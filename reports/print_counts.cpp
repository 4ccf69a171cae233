/*
 * Turns one stored snapshot into three counter sections (colour, mono and total) and renders a
 * section as a cell. Each section starts as unsupported, may be marked failed, may then take a
 * reading from the marker list, and is finally replaced by an explicit print count if the snapshot
 * has one. Later steps overwrite earlier ones, so their order is the order of precedence.
 */
#include "reports/print_counts.h"

#include <QJsonArray>

#include "reports/csv_cells.h"

namespace orv {

QJsonObject unsupportedSection() {
    // Built once: the usage figures ask for three per snapshot.
    static const QJsonObject section{{"value", QJsonValue::Null},
                                     {"availability", "unsupported"},
                                     {"observedAt", QJsonValue::Null}};
    return section;
}

QJsonObject derivePrintCounts(const QJsonObject& latest) {
    QJsonObject color = unsupportedSection();
    QJsonObject mono = unsupportedSection();
    QJsonObject total = unsupportedSection();
    if (!latest.isEmpty()) {
        const QJsonObject counters = latest.value("counters").toObject();
        if (counters.value("availability").toString() == "failed") {
            color["availability"] = "failed";
            mono["availability"] = "failed";
            total["availability"] = "failed";
        }
        // A failed model read spoils the colour and mono split but leaves the total as it was.
        if (latest.value("model").toObject().value("availability").toString() == "failed") {
            color["availability"] = "failed";
            mono["availability"] = "failed";
        }
        const QJsonValue markers = counters.value("value");
        // With several markers no total is derived here. One marker of 1200 sheets gives total
        // 1200; with one process and no spot colorant it is also the mono count, while colour
        // stays unsupported.
        if (markers.isArray() && markers.toArray().size() == 1) {
            const QJsonObject entry = markers.toArray().first().toObject();
            const QString unit = entry.value("unit").toString();
            if (entry.value("unit").isString() && (unit == "impressions" || unit == "sheets")) {
                // Copying the whole section keeps its availability and observedAt, so an old
                // reading still shows as stale.
                QJsonObject reading = counters;
                reading["value"] = QJsonObject{{"value", entry.value("value")}, {"unit", unit}};
                total = reading;
                if (entry.value("processColorants") == QJsonValue(1) &&
                    entry.value("spotColorants") == QJsonValue(0)) {
                    mono = reading;
                }
            }
        }
        const QJsonObject printCounts = latest.value("printCounts").toObject();
        if (printCounts.value("color").isObject()) color = printCounts.value("color").toObject();
        if (printCounts.value("mono").isObject()) mono = printCounts.value("mono").toObject();
        if (printCounts.value("total").isObject()) total = printCounts.value("total").toObject();
    }
    return {{"color", color}, {"mono", mono}, {"total", total}};
}

QString counterCell(const QJsonObject& section) {
    const QJsonValue value = section.value("value");
    if (!value.isObject()) return QStringLiteral("Unavailable");
    QString text = cellText(value.toObject().value("value")) + QStringLiteral(" pages");
    if (section.value("availability").toString() != "available") text += QStringLiteral(" (stale)");
    return text;
}

}  // namespace orv
