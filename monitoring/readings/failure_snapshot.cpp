/*
 * Builds the snapshot for a poll without readings, stamped with the time of this call.
 */
#include "monitoring/readings/failure_snapshot.h"

#include <QDateTime>
#include <QJsonArray>

#include "core/clock.h"
#include "core/utc_time.h"
#include "monitoring/readings/snapshot_section.h"

namespace orv {

QJsonObject failureSnapshot(const QString& printerId) {
    // One failed section serves all the readings; QJsonObject has value semantics, so the copies
    // are independent. Count keys such as printCounts are not set here.
    const QJsonObject failed = unavailableSection(QStringLiteral("failed"));
    return {
        {"printerId", printerId},
        {"attemptedAt", utcText(currentUtc())},
        {"reachable", false},
        {"model", failed},
        {"serial", failed},
        {"supplies", failed},
        {"counters", failed},
        {"status", failed},
        {"errors", QJsonObject{{"bits", failed}, {"alerts", failed}}},
        {"diagnostics", QJsonArray{QStringLiteral("Printer request failed")}},
    };
}

}  // namespace orv
