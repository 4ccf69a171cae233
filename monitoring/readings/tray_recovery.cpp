/*
 * Removes low-paper alerts and error bits that the input table contradicts. Alerts are first
 * joined to input rows, which gives the keys to drop and the devices concerned; the alerts section
 * is then filtered, and the bits section after it, because its test reads the alerts that are
 * left. Both sections are edited in place. Entries are found by key text alone, so the key formats
 * here must stay in step with those the decoders write.
 */
#include "monitoring/readings/tray_recovery.h"

#include <QJsonArray>
#include <QSet>
#include <functional>

#include "core/value_checks.h"
#include "monitoring/readings/compiled_pattern.h"
#include "monitoring/readings/snapshot_section.h"
#include "monitoring/snmp/standard_oids.h"

namespace orv {

namespace {

// A number sent as a string does not match, whatever its text.
bool equalsNumber(const QJsonValue& value, double number) {
    return value.isDouble() && value.toDouble() == number;
}

// The row index must have two positive parts, since the first is later used as the device. Column
// 5 becomes the second part of an input row index and so has to be a whole number of at least 1.
bool isLowPaperAlert(const TableRow& row) {
    static const QRegularExpression twoPartIndex = compiledPattern("^[1-9]\\d*\\.[1-9]\\d*$");
    const QJsonValue groupIndex = row.column(5);
    return twoPartIndex.match(row.index).hasMatch() &&
           equalsNumber(row.column(4), 8) &&   // group: input
           equalsNumber(row.column(7), 12) &&  // code: subunit almost empty
           (equalsNumber(row.column(2), 4) || equalsNumber(row.column(2), 5)) &&
           isNonNegativeSafeInteger(groupIndex) && groupIndex.toDouble() >= 1;
}

QJsonArray withoutKeys(const QJsonArray& entries, const std::function<bool(const QString&)>& drop) {
    QJsonArray kept;
    for (const QJsonValue& entry : entries) {
        if (!drop(entry.toObject().value("key").toString())) kept.append(entry);
    }
    return kept;
}

}  // namespace

bool isInputTrayReady(const TableRow& input, bool allowEmpty) {
    const QJsonValue status = input.column(11);
    const QJsonValue level = input.column(10);
    const QJsonValue capacity = input.column(9);
    // The status must equal one of these values exactly; an odd value or one of 8 and above means
    // the tray is not ready.
    if (!(equalsNumber(status, 0) || equalsNumber(status, 2) || equalsNumber(status, 4) ||
          equalsNumber(status, 6))) {
        return false;
    }
    if (!equalsNumber(input.column(8), 8)) return false;  // unit: sheets
    if (!isNonNegativeSafeInteger(level) || !isNonNegativeSafeInteger(capacity)) return false;
    const double l = level.toDouble();
    const double c = capacity.toDouble();
    // Level 0 of capacity 250 passes only with allowEmpty. Negative levels were already refused by
    // the integer check above.
    return l >= (allowEmpty ? 0 : 1) && c > 0 && l <= c;
}

bool applyTrayRecovery(QJsonObject& alertsSection, QJsonObject& bitsSection,
                       const QJsonObject& alertValues, const QJsonObject& inputValues) {
    const QList<TableRow> inputRows = tableRows(inputValues, mib::prtInputEntry);
    QMap<QString, TableRow> inputsByIndex;
    for (const TableRow& row : inputRows) inputsByIndex.insert(row.index, row);

    QSet<QString> resolvedKeys;
    QSet<QString> refilledDevices;
    for (const TableRow& alert : tableRows(alertValues, mib::prtAlertEntry)) {
        if (!isLowPaperAlert(alert)) continue;
        const QString device = alert.index.section(QLatin1Char('.'), 0, 0);
        // An alert "1.7" whose column 5 holds 2 points at input row "1.2".
        const QString inputIndex = device + QLatin1Char('.') +
                                   QString::number(static_cast<qint64>(alert.column(5).toDouble()));
        const auto input = inputsByIndex.constFind(inputIndex);
        // The tray that raised the alert must hold paper, so empty is not allowed here.
        if (input == inputsByIndex.cend() || !isInputTrayReady(*input, false)) continue;
        resolvedKeys.insert(QStringLiteral("alert:") + alert.index + QStringLiteral(":12"));
        refilledDevices.insert(device);
    }
    // Without a current alerts section neither section is touched, even if the input table shows a
    // refilled tray.
    if (resolvedKeys.isEmpty() || !isAvailableSection(alertsSection)) return false;

    const QJsonArray alerts =
        withoutKeys(alertsSection.value("value").toArray(),
                    [&](const QString& key) { return resolvedKeys.contains(key); });
    alertsSection.insert("value", alerts);

    if (isAvailableSection(bitsSection)) {
        static const QRegularExpression lowPaperBit = compiledPattern("^bits:([1-9]\\d*):0$");
        // The low-paper bit speaks for the whole device, so one refilled tray is not enough: every
        // input of the device must be ready, though it may be empty, and no low-paper alert of the
        // device may remain.
        const auto trayRefilled = [&](const QString& device) {
            if (!refilledDevices.contains(device)) return false;
            // The closing dot keeps device 1 from claiming rows of device 10.
            const QString prefix = device + QLatin1Char('.');
            bool anyInput = false;
            for (const TableRow& row : inputRows) {
                if (!row.index.startsWith(prefix)) continue;
                anyInput = true;
                if (!isInputTrayReady(row, true)) return false;
            }
            // Without this, a device with no input rows would pass the loop unchecked.
            if (!anyInput) return false;
            const QString alertPrefix = QStringLiteral("alert:") + prefix;
            for (const QJsonValue& entry : alerts) {
                const QString key = entry.toObject().value("key").toString();
                if (key.startsWith(alertPrefix) && key.endsWith(QLatin1String(":12"))) return false;
            }
            return true;
        };
        bitsSection.insert(
            "value", withoutKeys(bitsSection.value("value").toArray(), [&](const QString& key) {
                const auto match = lowPaperBit.match(key);
                return match.hasMatch() && trayRefilled(match.captured(1));
            }));
    }
    return true;
}

}  // namespace orv
