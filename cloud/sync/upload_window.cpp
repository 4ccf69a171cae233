/*
 * Tests an instant against a schedule in the schedule's own timezone, comparing times as text,
 * which relies on two-digit "HH:mm" values.
 */
#include "cloud/sync/upload_window.h"

#include <QJsonArray>
#include <QTimeZone>

namespace orv {

bool isWithinUploadWindow(const QDateTime& instant, const QJsonObject& schedule) {
    const QDateTime local =
        instant.toTimeZone(QTimeZone(schedule.value("timezone").toString().toUtf8()));
    if (schedule.contains("weekdays")) {
        const int weekday = local.date().dayOfWeek();
        bool listed = false;
        for (const QJsonValue& element : schedule.value("weekdays").toArray()) {
            if (element.toDouble() == weekday) listed = true;
        }
        if (!listed) return false;
    }
    // Without seconds, 09:59:59 reads "09:59" and is still inside a window ending at 10:00.
    const QString time = local.time().toString("HH:mm");
    return time >= schedule.value("start").toString() && time < schedule.value("end").toString();
}

}  // namespace orv
