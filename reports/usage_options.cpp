/*
 * Validates report options and maps calendar days of a time zone to stretches of UTC text. The
 * checked zone and dates feed ZoneDays, which gives the bounds of the snapshot query and the day
 * of a reading. Stored times have a fixed width, so comparing them as text orders them in time.
 */
#include "reports/usage_options.h"

#include <QDateTime>
#include <QRegularExpression>

#include "core/headers/error.h"
#include "core/utc_time.h"

namespace orv {
namespace {

constexpr qsizetype kZoneIdLimit = 100;
constexpr qint64 kMaxSpanDays = 366;

[[noreturn]] void refuse() {
    throwError("invalid-input", "Choose valid dates within one year, grouping and timezone");
}

QDate calendarDate(const QJsonValue& value) {
    static const QRegularExpression shape(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    const QString text = value.toString();
    if (!value.isString() || !shape.match(text).hasMatch()) refuse();
    const QDate date = QDate::fromString(text, Qt::ISODate);
    // The shape alone lets through dates such as 2023-02-30; the round trip also demands exactly
    // the text that was given.
    if (!date.isValid() || date.toString(Qt::ISODate) != text) refuse();
    return date;
}

}  // namespace

UsageOptions normalizeUsageOptions(const QJsonObject& options) {
    UsageOptions normalized;
    normalized.fromDate = calendarDate(options.value("from"));
    normalized.toDate = calendarDate(options.value("to"));
    const qint64 span = normalized.fromDate.daysTo(normalized.toDate);
    // A span of 0 is a single day. 2024-01-01 to 2025-01-01 gives 366 and passes; one day more is
    // refused.
    if (span < 0 || span > kMaxSpanDays) refuse();
    normalized.from = options.value("from").toString();
    normalized.to = options.value("to").toString();
    normalized.group = options.value("group").toString();
    if (normalized.group != "day" && normalized.group != "month") refuse();
    const QJsonValue zone = options.value("timezone");
    normalized.timezone =
        zone.isString() ? zone.toString() : QString::fromUtf8(QTimeZone::systemTimeZoneId());
    if (normalized.timezone.isEmpty() || normalized.timezone.size() > kZoneIdLimit) refuse();
    normalized.zone = QTimeZone(normalized.timezone.toUtf8());
    if (!normalized.zone.isValid()) refuse();
    return normalized;
}

QString ZoneDays::startOf(const QDate& date) const {
    QDateTime midnight(date, QTime(0, 0), zone_);
    if (!midnight.isValid()) {
        // Example: Sao Paulo skipped midnight on 2018-11-04, going from -3 to -2 hours. The offset
        // a day earlier is -10800 seconds, which gives 03:00 UTC, the moment of the change.
        const int before = zone_.offsetFromUtc(QDateTime(date.addDays(-1), QTime(0, 0), Qt::UTC));
        midnight = QDateTime(date, QTime(0, 0), Qt::UTC).addSecs(-before);
    }
    return utcText(midnight);
}

QString ZoneDays::dayOf(const QString& utc) {
    // Snapshots arrive in time order, so neighbours mostly share a day and skip the zone
    // conversion.
    if (cachedDate_.isValid() && utc >= cachedStart_ && utc < cachedEnd_) return cachedDay_;
    const QDateTime instant = parseUtcText(utc);
    if (!instant.isValid()) return {};
    cachedDate_ = instant.toTimeZone(zone_).date();
    cachedDay_ = cachedDate_.toString(Qt::ISODate);
    cachedStart_ = startOf(cachedDate_);
    cachedEnd_ = startOf(cachedDate_.addDays(1));
    return cachedDay_;
}

}  // namespace orv
