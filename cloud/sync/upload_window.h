#pragma once

#include <QDateTime>
#include <QJsonObject>

namespace orv {

// True while the instant lies inside the schedule's window: an allowed weekday (every day without
// "weekdays") and a local time of day from "start" up to, not including, "end"; minutes only.
bool isWithinUploadWindow(const QDateTime& instant, const QJsonObject& schedule);

}  // namespace orv
