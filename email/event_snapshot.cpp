/*
 * Copies a fixed list of members from a recorded snapshot, takes name and host from the
 * configuration instead, and stores the attempt time as finished text, so readers of the copy need
 * neither the configuration nor a time zone.
 */
#include "email/event_snapshot.h"

#include "core/utc_time.h"

#include <QDateTime>

namespace orv::email {

QJsonObject eventSnapshot(const QJsonObject& recorded, const QJsonObject& printerConfig) {
    QJsonObject snapshot;
    for (const char* member : {"printerId", "attemptedAt", "reachable", "model", "serial",
                               "supplies", "counters", "printCounts", "status", "errors"}) {
        const QJsonValue value = recorded.value(QLatin1String(member));
        // A member that is present but null is copied; one that is missing stays missing.
        if (!value.isUndefined()) snapshot.insert(QLatin1String(member), value);
    }
    snapshot.insert("name", printerConfig.value("name"));
    snapshot.insert("host", printerConfig.value("host"));
    const QDateTime attemptedAt = parseUtcText(recorded.value("attemptedAt").toString());
    snapshot.insert("displayTime", attemptedAt.isValid()
                                       ? attemptedAt.toLocalTime().toString(
                                             QStringLiteral("yyyy-MM-dd HH:mm:ss t"))
                                       : QString());
    return snapshot;
}

}  // namespace orv::email
