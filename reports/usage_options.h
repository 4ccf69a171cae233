#pragma once

#include <QDate>
#include <QJsonObject>
#include <QString>
#include <QTimeZone>

namespace orv {

// Checked usage options: dates within one year, "day" or "month", a known time zone.
struct UsageOptions {
    QString from;
    QString to;
    QString group;
    QString timezone;
    QTimeZone zone;
    QDate fromDate;
    QDate toDate;

    QJsonObject toJson() const {
        return {{"from", from}, {"to", to}, {"group", group}, {"timezone", timezone}};
    }
    // The period of a calendar date in ISO text: the date, or its year and month.
    QString period(const QString& day) const { return group == "month" ? day.left(7) : day; }
};

// Throws "invalid-input" "Choose valid dates within one year, grouping and timezone".
UsageOptions normalizeUsageOptions(const QJsonObject& options);

// Calendar days of one zone for stored UTC times ("yyyy-MM-ddTHH:mm:ss.zzzZ").
class ZoneDays {
public:
    explicit ZoneDays(QTimeZone zone) : zone_(std::move(zone)) {}

    // The UTC time, as stored text, at which the date begins in the zone. A midnight that a clock
    // change skips is taken with the offset in force before the change.
    QString startOf(const QDate& date) const;
    // The zone's calendar date at a stored UTC time as ISO text; empty for unreadable text.
    QString dayOf(const QString& utc);

private:
    QTimeZone zone_;
    // The day of the last lookup, as [start, end) in stored text, so most lookups compare text.
    QDate cachedDate_;
    QString cachedDay_;
    QString cachedStart_;
    QString cachedEnd_;
};

}  // namespace orv
