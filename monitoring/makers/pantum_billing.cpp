/*
 * Turns a billing counter document into color, mono and total page counts. It first collects the
 * entries into a name-to-count table, then adds the print and copy count for color, mono and
 * total, and accepts the result only when color and mono add up to the total. One malformed entry
 * or missing counter rejects the whole document, so a caller never gets partial counts.
 */
#include <QHash>
#include <QJsonArray>

#include "core/value_checks.h"
#include "monitoring/makers/vendor_counters.h"

namespace orv {

namespace {

Error unsupportedLayout() {
    return {QStringLiteral("unsupported-layout"),
            QStringLiteral("Unsupported printer counter response")};
}

}  // namespace

Result<QJsonObject> parsePantumBillingCounters(const QJsonObject& document) {
    const QJsonValue usage = document.value("UsageCounters");
    if (document.value("UsageCounterSupported") != QJsonValue(true) || !usage.isArray())
        return unsupportedLayout();
    const QJsonArray entries = usage.toArray();
    if (entries.isEmpty()) return unsupportedLayout();

    QHash<QString, qint64> counts;
    for (const QJsonValue& value : entries) {
        const QJsonObject entry = value.toObject();
        const QJsonValue name = entry.value("DomesticName");
        const QJsonValue count = entry.value("Count");
        // A repeated name is rejected rather than overwritten, since nothing tells which of the
        // two counts would be right.
        if (!value.isObject() || !name.isString() || !isNonNegativeSafeInteger(count) ||
            counts.contains(name.toString())) {
            return unsupportedLayout();
        }
        counts.insert(name.toString(), static_cast<qint64>(count.toDouble()));
    }

    qint64 parts[3] = {};
    int i = 0;
    // The suffix order fixes the slots of parts that are unpacked below as color, mono and total.
    // Print 10 and copy 5 in color with print 20 and copy 5 in mono need totals that sum to 40.
    for (const char* suffix : {"COLOR_IMPRESSION", "BW_IMPRESSION", "IMPRESSION"}) {
        const QString print = QStringLiteral("PRINT_TOTAL_") + QLatin1String(suffix);
        const QString copy = QStringLiteral("COPY_TOTAL_") + QLatin1String(suffix);
        // QHash::value gives 0 for an absent key, so without this test a missing counter would
        // pass as zero.
        if (!counts.contains(print) || !counts.contains(copy)) return unsupportedLayout();
        const qint64 sum = counts.value(print) + counts.value(copy);
        if (sum > kMaxSafeInteger) return unsupportedLayout();
        parts[i++] = sum;
    }
    const auto [color, mono, total] = parts;
    if (color + mono != total) return unsupportedLayout();
    return QJsonObject{{"color", static_cast<double>(color)},
                       {"mono", static_cast<double>(mono)},
                       {"total", static_cast<double>(total)}};
}

}  // namespace orv
