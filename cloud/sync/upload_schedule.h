#pragma once

#include <optional>

#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QTimeZone>

#include "core/headers/result.h"

namespace orv {

// The normal form of an upload schedule: "start", "end", "timezone", plus "weekdays" and "revision"
// when given; anything else is dropped. Fails with "invalid-schedule".
Result<QJsonObject> normalizeSchedule(const QJsonObject& schedule);

// Milliseconds since the epoch of the wall-clock time "HH:mm" on day in zone; "clock-transition"
// when that local time does not exist there.
Result<qint64> zonedToUtc(QDate day, const QString& time, const QTimeZone& zone);

// The next contact instant (UTC): a point at fraction r, in [0, 1), of the first allowed window
// still ahead of now (or of a later lastUpload), never on the local day of the last upload.
Result<QDateTime> nextSyncTime(const QDateTime& now, const QJsonObject& schedule,
                               const std::optional<QDateTime>& lastUpload, double r);

}  // namespace orv
