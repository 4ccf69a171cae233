/*
 * Checks upload schedules and turns them into concrete UTC instants. normalizeSchedule validates
 * the fields, zonedToUtc converts a local wall-clock time, and nextSyncTime combines both to find
 * a point in the next usable window. Errors are returned as results, not thrown. The random
 * fraction comes from the caller, so the same input gives the same instant.
 */
#include "cloud/sync/upload_schedule.h"

#include <cmath>
#include <set>

#include <QJsonArray>
#include <QRegularExpression>
#include <QTime>

namespace orv {

namespace {

const QString kInvalid = QStringLiteral("invalid-schedule");

Error invalid(const QString& message) { return Error{kInvalid, message}; }

bool isTimeOfDay(const QString& text) {
    // Anchored at the very end: a plain "$" would also let a trailing newline through.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("([01][0-9]|2[0-3]):[0-5][0-9]")));
    return pattern.match(text).hasMatch();
}

// Reads a wall-clock time as if it were UTC, so that local times can be compared and subtracted as
// plain numbers.
qint64 wallClockMs(QDate day, QTime time) {
    return QDateTime(day, time, Qt::UTC).toMSecsSinceEpoch();
}

// Elements that aren't numbers read as 0, which matches no weekday from 1 to 7.
bool isListed(const QJsonArray& weekdays, int weekday) {
    for (const QJsonValue& element : weekdays)
        if (element.toDouble() == weekday) return true;
    return false;
}

QDate localDate(qint64 ms, const QTimeZone& zone) {
    return QDateTime::fromMSecsSinceEpoch(ms, zone).date();
}

}  // namespace

Result<QJsonObject> normalizeSchedule(const QJsonObject& schedule) {
    const QString start = schedule.value("start").toString();
    const QString end = schedule.value("end").toString();
    const QString timezone = schedule.value("timezone").toString();

    // Text comparison orders times correctly because both have two-digit hours and minutes. Equal
    // times and windows across midnight are refused.
    if (!isTimeOfDay(start) || !isTimeOfDay(end) || !(start < end))
        return invalid("Choose a start time before the end time");
    if (timezone.isEmpty() || timezone.size() > 100 || !QTimeZone(timezone.toUtf8()).isValid())
        return invalid("Choose a valid timezone");

    QJsonObject result{{"start", start}, {"end", end}, {"timezone", timezone}};
    // A missing list allows every day, but an empty one is an error.
    if (schedule.contains("weekdays")) {
        const QJsonValue weekdays = schedule.value("weekdays");
        if (!weekdays.isArray() || weekdays.toArray().isEmpty())
            return invalid("Choose upload weekdays");
        std::set<int> seen;
        for (const QJsonValue& element : weekdays.toArray()) {
            const double value = element.isDouble() ? element.toDouble() : 0;
            // The range is tested before the cast to int. 2.5 fails the whole-number test, and [1,
            // 3, 3] fails at the second 3.
            if (value < 1 || value > 7 || value != std::floor(value) ||
                !seen.insert(int(value)).second)
                return invalid("Choose distinct upload weekdays");
        }
        result["weekdays"] = weekdays;
    }
    if (schedule.contains("revision")) result["revision"] = schedule.value("revision");
    return result;
}

// Starts with the wall time taken as UTC and corrects by the difference seen in the zone. For
// 08:00 in Berlin in winter, 08:00 UTC shows 09:00, so 07:00 UTC is tried and fits. For 02:30 on
// the spring change day the guesses swing between 00:30 and 01:30 UTC, and the rounds run out. Of
// a local time that occurs twice, the first one hit is returned.
Result<qint64> zonedToUtc(QDate day, const QString& time, const QTimeZone& zone) {
    const QTime parsed = QTime::fromString(time, QStringLiteral("HH:mm"));
    if (!day.isValid() || !parsed.isValid() || !zone.isValid())
        return invalid("Choose a start time before the end time");
    const qint64 wall = wallClockMs(day, parsed);
    qint64 guess = wall;
    for (int round = 0; round < 4; ++round) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(guess, zone);
        const qint64 seen = wallClockMs(local.date(), local.time());
        if (seen == wall) return guess;
        guess += wall - seen;
    }
    return Error{"clock-transition",
                 "Schedule falls in a timezone clock transition; choose a different window"};
}

Result<QDateTime> nextSyncTime(const QDateTime& now, const QJsonObject& schedule,
                               const std::optional<QDateTime>& lastUpload, double r) {
    Result<QJsonObject> normal = normalizeSchedule(schedule);
    if (!normal.ok()) return normal.error();
    // r must stay below 1 so that the chosen point lies before the window's end.
    if (!now.isValid() || !std::isfinite(r) || r < 0 || r >= 1)
        return invalid("Invalid scheduling time or random source");

    const QJsonObject& form = normal.value();
    const QTimeZone zone(form.value("timezone").toString().toUtf8());
    const bool hasUpload = lastUpload && lastUpload->isValid();
    qint64 base = now.toMSecsSinceEpoch();
    // A last upload ahead of the clock moves the search forward to its own time.
    if (hasUpload && lastUpload->toMSecsSinceEpoch() > base) base = lastUpload->toMSecsSinceEpoch();
    const QDate baseDay = localDate(base, zone);
    // Starts at 1, tomorrow, when the last upload falls on the base day, otherwise at 0.
    const int first = hasUpload && localDate(lastUpload->toMSecsSinceEpoch(), zone) == baseDay;

    const bool filtered = form.contains("weekdays");
    const QJsonArray weekdays = form.value("weekdays").toArray();
    const QString start = form.value("start").toString();
    const QString end = form.value("end").toString();
    // Fifteen days at most cover every weekday, even if today's window has passed and only this
    // weekday is allowed.
    for (int offset = first; offset <= 14; ++offset) {
        const QDate day = baseDay.addDays(offset);
        if (filtered && !isListed(weekdays, day.dayOfWeek())) continue;
        const Result<qint64> s = zonedToUtc(day, start, zone);
        // A clock change at the window's edge ends the search with an error; the day is not
        // skipped.
        if (!s.ok()) return s.error();
        const Result<qint64> e = zonedToUtc(day, end, zone);
        if (!e.ok()) return e.error();
        // A window from 08:00 to 10:00 with r = 0.25 gives 08:30.
        const qint64 candidate = s.value() + qint64(std::floor(double(e.value() - s.value()) * r));
        // If that point has passed, the search goes on to a later day even while today's window is
        // open.
        if (candidate > base) return QDateTime::fromMSecsSinceEpoch(candidate, Qt::UTC);
    }
    return invalid("Unable to schedule next sync");
}

}  // namespace orv
