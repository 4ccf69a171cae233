/*
 * Reduces a snapshot and the open events to short status words and an issue text. Both status
 * functions are ladders of early returns, so the order of the tests decides which condition wins.
 * Entries from the snapshot count only while their error section is available, whereas open events
 * count as passed in. The label looks for problems first and falls back on the readiness answer
 * when it finds none.
 */
#include "reports/printer_status.h"

#include <QStringList>

#include "monitoring/alert_classification.h"

namespace orv {
namespace {

bool isAvailable(const QJsonValue& section) {
    return section.toObject().value("availability").toString() == "available";
}

bool isCritical(const QJsonValue& entry) {
    return entry.toObject().value("severity").toString() == "critical";
}

// The entries of every available section of `errors`, sections in name order.
QJsonArray currentEntries(const QJsonObject& latest) {
    QJsonArray entries;
    const QJsonObject errors = latest.value("errors").toObject();
    for (auto section = errors.begin(); section != errors.end(); ++section) {
        if (!isAvailable(section.value())) continue;
        for (const QJsonValue& entry : section.value().toObject().value("value").toArray()) {
            entries.append(entry);
        }
    }
    return entries;
}

}  // namespace

QString readyToPrint(const QJsonObject& latest, const QJsonArray& openEvents) {
    if (latest.isEmpty()) return QStringLiteral("Unavailable");
    if (latest.value("reachable") != QJsonValue(true)) return QStringLiteral("Unreachable");
    // A critical entry in the current snapshot is a definite "Not ready". A critical open event
    // without such an entry gives "Unavailable" below, since the snapshot does not confirm it.
    for (const QJsonValue& entry : currentEntries(latest)) {
        if (isCritical(entry)) return QStringLiteral("Not ready");
    }
    for (const QJsonValue& event : openEvents) {
        if (isCritical(event)) return QStringLiteral("Unavailable");
    }
    const QJsonObject status = latest.value("status").toObject();
    if (!isAvailable(status)) return QStringLiteral("Unavailable");
    const QString state = status.value("value").toString();
    if (state == "Printing") return QStringLiteral("Printing");
    if (state == "Warm-up") return QStringLiteral("Warming up");
    const QJsonObject errors = latest.value("errors").toObject();
    // Idle alone is not enough for "Ready": the "bits" section must be available and no other
    // error section may have failed, because a failed one could hide a problem.
    if (state == "Idle" && isAvailable(errors.value("bits"))) {
        for (const QJsonValue& section : errors) {
            if (section.toObject().value("availability").toString() == "failed") {
                return QStringLiteral("Unavailable");
            }
        }
        return QStringLiteral("Ready");
    }
    return QStringLiteral("Unavailable");
}

QString printerStatusLabel(const QJsonObject& latest, const QJsonArray& openEvents,
                           int lowTonerPercent) {
    if (latest.isEmpty()) return QStringLiteral("Awaiting first check");
    if (latest.value("reachable") != QJsonValue(true)) return QStringLiteral("Offline");
    const QJsonArray current = currentEntries(latest);
    bool warning = false;
    // Warnings are only remembered, so a critical entry later in either list still yields "Error".
    for (const QJsonArray* entries : {&openEvents, &current}) {
        for (const QJsonValue& entry : *entries) {
            if (!isActionableAlert(entry.toObject())) continue;
            if (isCritical(entry)) return QStringLiteral("Error");
            warning = true;
        }
    }
    const QJsonObject supplies = latest.value("supplies").toObject();
    if (isAvailable(supplies)) {
        for (const QJsonValue& supply : supplies.value("value").toArray()) {
            const QJsonObject entry = supply.toObject();
            const QJsonValue type = entry.value("type");
            const QJsonValue percent = entry.value("percent");
            // The isDouble test matters because a missing percent would convert to 0 and pass as
            // low. The limit is inclusive: 10 percent warns at a limit of 10.
            if ((type == QJsonValue(3) || type == QJsonValue(21)) && percent.isDouble() &&
                percent.toDouble() <= lowTonerPercent) {
                warning = true;
            }
        }
    }
    if (warning) return QStringLiteral("Warning");
    // Reached only without warnings, so a sleeping printer with low toner reads "Warning".
    for (const QJsonValue& entry : current) {
        if (isSleepStateAlert(entry.toObject())) return QStringLiteral("Sleeping");
    }
    const QString ready = readyToPrint(latest, openEvents);
    // The other answers become "Unknown". That includes "Not ready", which can still arrive here
    // when a critical entry is not actionable and was skipped above.
    if (ready == "Ready" || ready == "Printing" || ready == "Warming up") return ready;
    return QStringLiteral("Unknown");
}

QString issueText(const QJsonArray& entries) {
    QStringList messages;
    for (const QJsonValue& entry : entries) {
        if (isActionableAlert(entry.toObject())) {
            messages.append(entry.toObject().value("message").toString());
        }
    }
    return messages.join(QStringLiteral("; "));
}

}  // namespace orv
