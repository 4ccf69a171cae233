/*
 * Converts values from SNMP walks, keyed by OID, into the JSON parts of a snapshot: model text,
 * supplies, page counters, status text and error bits. The decoders do not call one another and
 * share no state beyond constant tables. Unusable cells turn into null, a default text or a
 * skipped row, so one bad cell does not stop the rest of a table.
 */
#include <QByteArray>
#include <QStringList>
#include <cmath>

#include "core/value_checks.h"
#include "monitoring/readings/reading_sections.h"
#include "monitoring/readings/reading_values.h"
#include "monitoring/snmp/standard_oids.h"

namespace orv {

namespace {

// Keys of the detected-error walk are this column OID plus "." plus the device index.
constexpr qsizetype kErrorStatePrefixLength = 23;
// Two octets carry sixteen bits; the last one has no entry in the table and is not looked at.
constexpr int kErrorBitCount = 15;

struct ErrorBit {
    const char* message;
    const char* severity;
};

// Indexed by bit number, counted from the most significant bit of the first octet. The position
// also ends up in the entry's key, and tray recovery relies on bit 0 being low paper, so the order
// must not change.
constexpr ErrorBit kErrorBits[kErrorBitCount] = {
    {"Low paper", "warning"},
    {"No paper", "critical"},
    {"Low toner", "warning"},
    {"No toner", "critical"},
    {"Door open", "critical"},
    {"Paper jam", "critical"},
    {"Offline", "critical"},
    {"Service requested", "critical"},
    {"Input tray missing", "critical"},
    {"Output tray missing", "critical"},
    {"Marker supply missing", "critical"},
    {"Output nearly full", "warning"},
    {"Output full", "critical"},
    {"Input tray empty", "critical"},
    {"Overdue maintenance", "warning"},
};

QJsonValue finiteOrNull(const QJsonValue& value) {
    return isFiniteNumber(value) ? value : QJsonValue(QJsonValue::Null);
}

// Codes without a case, and the 0 that stands in for an unreadable cell, come out as "unknown".
QString counterUnitName(qint64 code) {
    switch (code) {
        case 1:
            return QStringLiteral("other");
        case 2:
            return QStringLiteral("unknown");
        case 3:
            return QStringLiteral("ten-thousandths of inches");
        case 4:
            return QStringLiteral("micrometers");
        case 5:
            return QStringLiteral("characters");
        case 6:
            return QStringLiteral("lines");
        case 7:
            return QStringLiteral("impressions");
        case 8:
            return QStringLiteral("sheets");
        case 9:
            return QStringLiteral("dot rows");
        case 11:
            return QStringLiteral("hours");
        case 16:
            return QStringLiteral("feet");
        case 17:
            return QStringLiteral("meters");
        default:
            return QStringLiteral("unknown");
    }
}

// Value 2, unlisted values and the 0 used for an unreadable cell share the default.
QString printerStatusName(qint64 value) {
    switch (value) {
        case 1:
            return QStringLiteral("Other");
        case 3:
            return QStringLiteral("Idle");
        case 4:
            return QStringLiteral("Printing");
        case 5:
            return QStringLiteral("Warm-up");
        default:
            return QStringLiteral("Unknown");
    }
}

}  // namespace

QJsonValue decodeModel(const QJsonObject& values) {
    return readingText(values.value(mib::sysDescr));
}

// Each table row gives one supply, even when its numbers are missing: level, capacity and type are
// then null, and percent stays null with them.
QJsonArray decodeSupplies(const QJsonObject& values) {
    QJsonArray supplies;
    for (const TableRow& row : tableRows(values, mib::prtMarkerSuppliesEntry)) {
        const QJsonValue level = finiteOrNull(row.column(9));
        const QJsonValue capacity = finiteOrNull(row.column(8));
        QJsonValue percent = QJsonValue::Null;
        if (level.isDouble() && capacity.isDouble()) {
            const double l = level.toDouble();
            const double c = capacity.toDouble();
            // Rounds half up to a whole percent: level 2 of capacity 3 gives floor(66.67 + 0.5) =
            // 67. A negative level, a zero capacity or a level above capacity leaves percent null,
            // while the raw numbers are still reported.
            if (l >= 0 && c > 0 && l <= c) percent = std::floor(l / c * 100 + 0.5);
        }
        QString description = readingText(row.column(6));
        // The row index keeps unnamed supplies apart, for example "Supply 1.2".
        if (description.isEmpty()) description = QStringLiteral("Supply ") + row.index;
        supplies.append(QJsonObject{{"index", row.index},
                                    {"description", description},
                                    {"type", finiteOrNull(row.column(5))},
                                    {"level", level},
                                    {"capacity", capacity},
                                    {"percent", percent}});
    }
    return supplies;
}

QJsonArray decodeMarkerCounters(const QJsonObject& values) {
    QJsonArray counters;
    for (const TableRow& row : tableRows(values, mib::prtMarkerEntry)) {
        const QJsonValue lifeCount = row.column(4);
        // A counter without an exact count is of no use, so the row is dropped rather than
        // reported as zero.
        if (!isNonNegativeSafeInteger(lifeCount)) continue;
        QJsonObject entry{{"index", row.index},
                          {"value", lifeCount},
                          {"unit", counterUnitName(integralValue(row.column(3)).value_or(0))}};
        // Unlike the null cells of a supply, an unusable colorant count leaves its key out.
        if (isFiniteNumber(row.column(6))) entry.insert("processColorants", row.column(6));
        if (isFiniteNumber(row.column(7))) entry.insert("spotColorants", row.column(7));
        counters.append(entry);
    }
    return counters;
}

// Joins one name per walked value in key order, repeats included: values 3 and 4 give "Idle,
// Printing". An empty walk gives an empty string.
QString decodePrinterStatus(const QJsonObject& values) {
    QStringList names;
    for (const QString& key : sortedKeys(values))
        names.append(printerStatusName(integralValue(values.value(key)).value_or(0)));
    return names.join(QStringLiteral(", "));
}

QJsonArray decodeErrorBits(const QJsonObject& values) {
    QJsonArray entries;
    for (const QString& key : sortedKeys(values)) {
        // What follows the column prefix is the device index; it becomes part of the entry key.
        const QString device = key.mid(kErrorStatePrefixLength);
        const QJsonValue octetsText = values.value(key).toObject().value("octets");
        const QByteArray octets = octetsText.isString()
                                      ? QByteArray::fromBase64(octetsText.toString().toLatin1())
                                      : QByteArray();
        for (int bit = 0; bit < kErrorBitCount; ++bit) {
            // Printers may send fewer octets than the table covers: a single octet ends the loop
            // after bit 7, and empty octets yield no entries.
            if (bit / 8 >= octets.size()) break;
            const auto octet = static_cast<unsigned char>(octets.at(bit / 8));
            // Bits run from the high end of each octet: bit 0 tests 0x80 of octet 0, and bit 9
            // tests 0x40 of octet 1, "Output tray missing".
            if ((octet & (0x80u >> (bit % 8))) == 0) continue;
            // Low paper on device 1 gets the key "bits:1:0", the form that tray recovery matches.
            entries.append(QJsonObject{
                {"key", QStringLiteral("bits:") + device + QLatin1Char(':') + QString::number(bit)},
                {"message", QLatin1String(kErrorBits[bit].message)},
                {"severity", QLatin1String(kErrorBits[bit].severity)}});
        }
    }
    return entries;
}

}  // namespace orv
