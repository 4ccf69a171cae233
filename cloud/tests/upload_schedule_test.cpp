/*
 * Checks the rules for an upload schedule, the conversion of local times to UTC, and the choice of
 * the next contact time. The functions are called directly with fixed inputs: the current time and
 * the random fraction r are arguments, so the planned times can be compared to the millisecond.
 * The three build on each other: nextSyncTime() refuses a schedule with the same error as
 * normalizeSchedule() and reports a missing local time with the same code as zonedToUtc().
 * Failures come back as an error with a code and a message, so tests check ok() before they read a
 * value.
 */
#include "cloud/sync/upload_schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QJsonArray>
#include <QJsonDocument>

namespace {

using orv::nextSyncTime;
using orv::normalizeSchedule;
using orv::zonedToUtc;

// Text that does not parse gives an empty object and no failure, so a typo in a schedule would
// show up as a refused start time.
QJsonObject json(const char* text) { return QJsonDocument::fromJson(text).object(); }

// The trailing Z makes the result a UTC time. Text in another format gives an invalid QDateTime.
QDateTime utc(const char* iso) { return QDateTime::fromString(iso, Qt::ISODateWithMs); }

const QString kTimeMessage = "Choose a start time before the end time";
const QString kZoneMessage = "Choose a valid timezone";
// Used when weekdays is present but is not an array with entries. Bad entries inside an array get
// the next message.
const QString kWeekdaysMessage = "Choose upload weekdays";
const QString kDistinctMessage = "Choose distinct upload weekdays";

// The checks run in the order time, timezone, weekdays. A schedule with no start and an empty
// timezone is therefore refused for its time.
TEST(NormalizeSchedule, RefusesWithTheFirstFailingCheck) {
    const QString longZone(101, 'a');
    // Times need two digits for the hour, a real hour and minute and nothing after them, not even
    // a newline, and the start must lie strictly before the end. A weekdays value of null is
    // refused, although leaving the key out is allowed. Entries must be distinct whole numbers
    // from 1 to 7, so 0, 8, 1.5 and the string "1" all fail.
    const struct {
        QJsonObject schedule;
        QString message;
    } cases[] = {
        {json(R"({"start":"09:00","end":"09:00","timezone":"Europe/Berlin"})"), kTimeMessage},
        {json(R"({"start":"10:00","end":"09:00","timezone":"Europe/Berlin"})"), kTimeMessage},
        {json(R"({"start":"9:00","end":"17:00","timezone":"Europe/Berlin"})"), kTimeMessage},
        {json(R"({"start":"09:00","end":"24:00","timezone":"Europe/Berlin"})"), kTimeMessage},
        {json(R"({"start":"09:00","end":"12:60","timezone":"Europe/Berlin"})"), kTimeMessage},
        {json(R"({"start":"09:00\n","end":"12:00","timezone":"Europe/Berlin"})"), kTimeMessage},
        {json(R"({"start":900,"end":"12:00","timezone":"Europe/Berlin"})"), kTimeMessage},
        {json(R"({"end":"12:00","timezone":""})"), kTimeMessage},
        {json(R"({"start":"09:00","end":"12:00","timezone":""})"), kZoneMessage},
        {json(R"({"start":"09:00","end":"12:00"})"), kZoneMessage},
        {json(R"({"start":"09:00","end":"12:00","timezone":"Europe/Nowhere"})"), kZoneMessage},
        {QJsonObject{{"start", "09:00"}, {"end", "12:00"}, {"timezone", longZone}}, kZoneMessage},
        {json(R"({"start":"09:00","end":"12:00","timezone":"UTC","weekdays":[]})"),
         kWeekdaysMessage},
        {json(R"({"start":"09:00","end":"12:00","timezone":"UTC","weekdays":"1"})"),
         kWeekdaysMessage},
        {json(R"({"start":"09:00","end":"12:00","timezone":"UTC","weekdays":null})"),
         kWeekdaysMessage},
        {json(R"({"start":"09:00","end":"12:00","timezone":"UTC","weekdays":[1,1]})"),
         kDistinctMessage},
        {json(R"({"start":"09:00","end":"12:00","timezone":"UTC","weekdays":[0]})"),
         kDistinctMessage},
        {json(R"({"start":"09:00","end":"12:00","timezone":"UTC","weekdays":[8]})"),
         kDistinctMessage},
        {json(R"({"start":"09:00","end":"12:00","timezone":"UTC","weekdays":[1.5]})"),
         kDistinctMessage},
        {json(R"({"start":"09:00","end":"12:00","timezone":"UTC","weekdays":[2,"1"]})"),
         kDistinctMessage},
    };
    for (const auto& c : cases) {
        const auto result = normalizeSchedule(c.schedule);
        const QString input = QJsonDocument(c.schedule).toJson(QJsonDocument::Compact);
        // Stops here on an accepted schedule, because the next line reads the error.
        ASSERT_FALSE(result.ok()) << input.toStdString();
        EXPECT_EQ(result.error(), (orv::Error{"invalid-schedule", c.message}))
            << input.toStdString();
    }
}

TEST(NormalizeSchedule, KeepsOnlyKnownKeysAsReceived) {
    // The weekdays stay in the order received, 7, 1, 3, and are not sorted. The optional revision
    // is kept, while the unknown key is dropped.
    const auto full = normalizeSchedule(json(
        R"({"start":"10:00","end":"17:00","timezone":"Europe/Berlin","weekdays":[7,1,3],
            "revision":"r-12","extra":true})"));
    ASSERT_TRUE(full.ok()) << full.error().message.toStdString();
    EXPECT_EQ(full.value(), json(R"({"start":"10:00","end":"17:00","timezone":"Europe/Berlin",
                                     "weekdays":[7,1,3],"revision":"r-12"})"));

    const auto bare =
        normalizeSchedule(json(R"({"start":"00:00","end":"23:59","timezone":"UTC"})"));
    ASSERT_TRUE(bare.ok());
    // Absent optional keys are not filled in with defaults. keys() returns them sorted, hence end
    // before start.
    EXPECT_EQ(bare.value().keys(), (QStringList{"end", "start", "timezone"}));
}

TEST(ZonedToUtc, ResolvesWallClockTimesAndRefusesGaps) {
    const QTimeZone berlin("Europe/Berlin");
    const QTimeZone apia("Pacific/Apia");
    // Berlin is one hour ahead of UTC in January and two in July, so 10:00 becomes 09:00 and then
    // 08:00.
    EXPECT_EQ(zonedToUtc(QDate(2026, 1, 5), "10:00", berlin).value(),
              utc("2026-01-05T09:00:00.000Z").toMSecsSinceEpoch());
    EXPECT_EQ(zonedToUtc(QDate(2026, 7, 6), "10:00", berlin).value(),
              utc("2026-07-06T08:00:00.000Z").toMSecsSinceEpoch());
    // The first valid minute after the gap: clocks jump from 02:00 to 03:00 at 01:00 UTC, so 03:00
    // exists and must not be refused.
    EXPECT_EQ(zonedToUtc(QDate(2026, 3, 29), "03:00", berlin).value(),
              utc("2026-03-29T01:00:00.000Z").toMSecsSinceEpoch());

    // 02:30 happens twice when the clocks go back: either instant will do.
    const auto twice = zonedToUtc(QDate(2026, 10, 25), "02:30", berlin);
    ASSERT_TRUE(twice.ok());
    EXPECT_TRUE(twice.value() == utc("2026-10-25T00:30:00.000Z").toMSecsSinceEpoch() ||
                twice.value() == utc("2026-10-25T01:30:00.000Z").toMSecsSinceEpoch());

    const orv::Error transition{
        "clock-transition",
        "Schedule falls in a timezone clock transition; choose a different window"};
    // Two kinds of gap: Berlin skips the hour from 02:00 to 03:00, while Apia skipped the whole of
    // 30 December 2011. Both must give the error and not a shifted time.
    for (const auto& [day, zone] :
         {std::pair{QDate(2026, 3, 29), berlin}, std::pair{QDate(2011, 12, 30), apia}}) {
        const auto gap = zonedToUtc(day, "02:30", zone);
        ASSERT_FALSE(gap.ok()) << day.toString(Qt::ISODate).toStdString();
        EXPECT_EQ(gap.error(), transition);
    }
}

TEST(NextSyncTime, PicksThePointOfTheFirstWindowAhead) {
    // In winter this window is 09:00 to 16:00 UTC, seven hours long, so r = 0.5 lands at 12:30. At
    // 13:00 UTC the window is still open but that point has passed, and the next day is taken.
    const QJsonObject office =
        json(R"({"start":"10:00","end":"17:00","timezone":"Europe/Berlin"})");
    // Weekday 6 is Saturday, counted from Monday as 1. On Saturday at 15:00 UTC the point at 12:30
    // has passed, so the result is seven days later.
    const QJsonObject saturdays =
        json(R"({"start":"10:00","end":"17:00","timezone":"Europe/Berlin","weekdays":[6]})");
    // The day is chosen by Berlin's date: 22:00 UTC on 29 March is already midnight of the 30th
    // there. The window is then 00:30 to 02:00 UTC, and half of its 90 minutes gives 01:15. Going
    // by the UTC date would hit the missing 02:30 of the 29th.
    const QJsonObject early = json(R"({"start":"02:30","end":"04:00","timezone":"Europe/Berlin"})");
    const std::optional<QDateTime> none;
    // 2026-01-05 is a Monday; Berlin is at +01:00 in winter and +02:00 from 2026-03-29.
    const struct {
        const char* name;
        QJsonObject schedule;
        const char* now;
        // Days up to and including the local day of the last upload are skipped, even when it lies
        // ahead of now: an upload on the 6th moves the plan to the 7th. An invalid time counts as
        // no upload.
        std::optional<QDateTime> lastUpload;
        // The share of the window that passes before the contact, from 0 up to but not including
        // 1. The result is cut to whole milliseconds, so the largest r gives 15:59:59.999 and
        // never the end itself.
        double r;
        const char* expected;
    } cases[] = {
        {"morning: later today", office, "2026-01-05T07:00:00.000Z", none, 0.5,
         "2026-01-05T12:30:00.000Z"},
        {"afternoon: next day", office, "2026-01-05T13:00:00.000Z", none, 0.5,
         "2026-01-06T12:30:00.000Z"},
        {"r = 0: the window's start", office, "2026-01-05T07:00:00.000Z", none, 0.0,
         "2026-01-05T09:00:00.000Z"},
        {"r near 1: just before the end", office, "2026-01-05T07:00:00.000Z", none,
         std::nextafter(1.0, 0.0), "2026-01-05T15:59:59.999Z"},
        {"Monday: that week's Saturday", saturdays, "2026-01-05T07:00:00.000Z", none, 0.5,
         "2026-01-10T12:30:00.000Z"},
        {"Saturday after the window: next Saturday", saturdays, "2026-01-10T15:00:00.000Z", none,
         0.5, "2026-01-17T12:30:00.000Z"},
        {"uploaded earlier today", office, "2026-01-05T07:00:00.000Z",
         utc("2026-01-05T06:00:00.000Z"), 0.5, "2026-01-06T12:30:00.000Z"},
        {"uploaded yesterday", office, "2026-01-05T07:00:00.000Z", utc("2026-01-04T12:00:00.000Z"),
         0.5, "2026-01-05T12:30:00.000Z"},
        {"upload later than now", office, "2026-01-05T07:00:00.000Z",
         utc("2026-01-06T06:00:00.000Z"), 0.5, "2026-01-07T12:30:00.000Z"},
        {"invalid upload time ignored", office, "2026-01-05T07:00:00.000Z", QDateTime(), 0.5,
         "2026-01-05T12:30:00.000Z"},
        {"summer time", office, "2026-07-06T06:00:00.000Z", none, 0.5, "2026-07-06T11:30:00.000Z"},
        {"02:30 on the day after the change", early, "2026-03-29T22:00:00.000Z", none, 0.5,
         "2026-03-30T01:15:00.000Z"},
    };
    for (const auto& c : cases) {
        const auto result = nextSyncTime(utc(c.now), c.schedule, c.lastUpload, c.r);
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message.toStdString();
        EXPECT_EQ(result.value(), utc(c.expected))
            << c.name << ": " << result.value().toString(Qt::ISODateWithMs).toStdString();
        // Comparing two QDateTime values compares instants, so a result in local time would pass
        // the check above. This one demands UTC.
        EXPECT_EQ(result.value().timeSpec(), Qt::UTC) << c.name;
    }
}

TEST(NextSyncTime, RefusesBadInputsAndExaminedTransitions) {
    const QJsonObject office =
        json(R"({"start":"10:00","end":"17:00","timezone":"Europe/Berlin"})");
    const QDateTime monday = utc("2026-01-05T07:00:00.000Z");
    const orv::Error badInput{"invalid-schedule", "Invalid scheduling time or random source"};
    // 1.0 is refused because it would land on the window's end. NaN needs its own case, since each
    // ordered comparison with it is false and a plain range test can let it through.
    for (double r : {1.0, -0.1, std::nan(""), std::numeric_limits<double>::infinity()}) {
        const auto result = nextSyncTime(monday, office, std::nullopt, r);
        ASSERT_FALSE(result.ok()) << r;
        EXPECT_EQ(result.error(), badInput) << r;
    }
    EXPECT_EQ(nextSyncTime(QDateTime(), office, std::nullopt, 0.5).error(), badInput);
    // A schedule without a timezone gets the timezone message, not the general one for a bad time
    // or random value.
    EXPECT_EQ(
        nextSyncTime(monday, json(R"({"start":"10:00","end":"17:00"})"), std::nullopt, 0.5).error(),
        (orv::Error{"invalid-schedule", kZoneMessage}));

    // Saturday 05:00 local: today's window is over, Sunday's start does not exist, and the
    // search ends there though Monday would do.
    const auto gap = nextSyncTime(
        utc("2026-03-28T04:00:00.000Z"),
        json(R"({"start":"02:30","end":"04:00","timezone":"Europe/Berlin"})"), std::nullopt, 0.5);
    ASSERT_FALSE(gap.ok());
    // An error is returned instead of a later day, so the caller has to handle this code even for
    // a schedule that passed normalizeSchedule().
    EXPECT_EQ(gap.error().code, "clock-transition");
}

}  // namespace
