/*
 * Checks how Usage turns stored counter readings into printed amounts per period, and how it
 * pages, refuses and cancels such reports. Usage is the difference between neighbouring readings;
 * a first reading, a reset, a changed counter or an interval across a period boundary adds nothing
 * and leaves a note instead. Most rules are tables of cases: rowsOf writes the readings to a fresh
 * database, asks Usage for one page, and brief strips the members the cases share. The later tests
 * drive Usage directly, to see what one build keeps between calls.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>

#include "core/value_checks.h"
#include "reports/tests/report_fixture.h"
#include "reports/usage.h"

namespace orv {
namespace {

using test::countSnapshot;
using test::expectOk;
using test::printerConfig;

// Rows are compared whole, so these texts must match the notes of the report exactly, and the
// cases list them in the order the report gives them.
const QString kBaseline = "Partial: first reading establishes baseline";
const QString kChanged = "Counter source/unit changed; new baseline";
const QString kReset = "Counter reset; interval excluded";
const QString kBoundary = "Boundary interval excluded; partial period";
const QString kApart = "Readings over 1 hour apart; timing approximate";

// Both dates belong to the window. The defaults cover March 2026, where most cases place their
// readings.
QJsonObject dayOptions(const QString& from = "2026-03-01", const QString& to = "2026-03-31") {
    return {{"from", from}, {"to", to}, {"group", "day"}, {"timezone", "UTC"}};
}

QString at(const QString& day, const QString& time) { return day + "T" + time + ".000Z"; }

// A snapshot changed by one member, to show what counts as another counter source.
using Change = std::function<void(QJsonObject&)>;
// `at` is when the snapshot was observed and `readAt` when its counter was read, the same moment
// if left empty. `change` is applied last, so it can override `total`.
struct Reading {
    QString at;
    qint64 total;
    Change change = {};
    QString readAt = {};
};

// The rows without the members every case shares.
QJsonArray brief(const QJsonArray& rows) {
    QJsonArray out;
    for (const QJsonValue& row : rows) {
        QJsonObject object = row.toObject();
        EXPECT_EQ(object.take("printerId"), "p1");
        EXPECT_EQ(object.take("name"), "Printer p1");
        // The null must really be there: take() gives an undefined value for a missing member, and
        // that does not equal null.
        EXPECT_EQ(object.take("color"), QJsonValue());
        EXPECT_EQ(object.take("mono"), QJsonValue());
        out.append(object);
    }
    return out;
}

// A null total means that no interval could be counted, which differs from 0, where one was
// counted without any pages.
QJsonObject row(const QString& period, const QJsonValue& total, const QStringList& notes,
                const QString& unit = "impressions") {
    return {{"period", period},
            {"unit", unit},
            {"total", total},
            {"notes", QJsonArray::fromStringList(notes)}};
}

class UsageTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousTmp = qgetenv("TMPDIR");
        // Usage keeps its working files in the temporary directory, so this is set before a test
        // creates one, and the last test looks for leftovers here.
        qputenv("TMPDIR", workspace.path().toUtf8());
    }
    void TearDown() override { qputenv("TMPDIR", previousTmp); }

    QJsonArray rowsOf(const std::vector<Reading>& readings, const QJsonObject& options) {
        // A new database for each call keeps the readings of one case out of the next.
        test::ReportDatabase database;
        database.addPrinter(printerConfig("p1", "192.0.2.10", 161), {});
        for (const Reading& reading : readings) {
            QJsonObject snapshot = countSnapshot("p1", reading.at, reading.total, reading.readAt);
            if (reading.change) reading.change(snapshot);
            database.addSnapshot("p1", reading.at, snapshot);
        }
        Usage usage(database.path(), {});
        // Only the first page is fetched, so a case must not expect more than 50 rows.
        return brief(expectOk(usage.page(options, "", 50))["rows"].toArray());
    }

    QTemporaryDir workspace;
    QByteArray previousTmp;
};

TEST_F(UsageTest, ReadingRules) {
    const QString d1 = "2026-03-10";
    const QString d2 = "2026-03-11";
    // These four each alter one thing that identifies a counter: the profile, the model, the
    // source or the unit. Any of them must start a new baseline, even though the number itself
    // rises plausibly from 100 to 130.
    const Change profile = [](QJsonObject& s) { s["counterProfile"] = "[\"other\"]"; };
    const Change model = [](QJsonObject& s) {
        QJsonObject section = s["model"].toObject();
        section["value"] = "Office Laser 500";
        // Nested JSON objects are copies, so the altered section has to be put back into the
        // snapshot.
        s["model"] = section;
    };
    const Change source = [](QJsonObject& s) {
        s["countSources"] = QJsonObject{{"total", "vendor:page"}};
    };
    const Change sheets = [](QJsonObject& s) {
        QJsonObject counts = s["printCounts"].toObject();
        QJsonObject total = counts["total"].toObject();
        total["value"] = QJsonObject{{"value", 130}, {"unit", "sheets"}};
        counts["total"] = total;
        s["printCounts"] = counts;
    };
    struct Case {
        const char* name;
        std::vector<Reading> readings;
        QJsonArray rows;
    };
    // After a reset from 400 to 20 only 20 to 50 counts, giving 30. Across midnight, 100 to 130
    // belongs to neither day, so the second day keeps 150 - 130 = 20. A reading carried again has
    // the same read time and adds nothing. In the last case the first counter was read before the
    // window, although observed inside it: 100 to 120 is left out and 125 - 120 = 5 remains. Rows
    // come newest first, with one row per unit.
    const std::vector<Case> cases = {
        {"one reading", {{at(d1, "10:00:00"), 100}}, {row(d1, QJsonValue(), {kBaseline})}},
        {"one hour apart",
         {{at(d1, "10:00:00"), 100}, {at(d1, "11:00:00"), 130}},
         {row(d1, 30, {kBaseline})}},
        {"61 minutes apart",
         {{at(d1, "10:00:00"), 100}, {at(d1, "11:01:00"), 130}},
         {row(d1, 30, {kBaseline, kApart})}},
        {"reset",
         {{at(d1, "10:00:00"), 400}, {at(d1, "10:10:00"), 20}, {at(d1, "10:20:00"), 50}},
         {row(d1, 30, {kBaseline, kReset})}},
        {"profile changed",
         {{at(d1, "10:00:00"), 100}, {at(d1, "10:10:00"), 130, profile}},
         {row(d1, QJsonValue(), {kBaseline, kChanged})}},
        {"model changed",
         {{at(d1, "10:00:00"), 100}, {at(d1, "10:10:00"), 130, model}},
         {row(d1, QJsonValue(), {kBaseline, kChanged})}},
        {"count source changed",
         {{at(d1, "10:00:00"), 100}, {at(d1, "10:10:00"), 130, source}},
         {row(d1, QJsonValue(), {kBaseline, kChanged})}},
        {"unit changed",
         {{at(d1, "10:00:00"), 100}, {at(d1, "10:10:00"), 130, sheets}},
         {row(d1, QJsonValue(), {kBaseline}), row(d1, QJsonValue(), {kChanged}, "sheets")}},
        {"across midnight",
         {{at(d1, "23:30:00"), 100}, {at(d2, "00:30:00"), 130}, {at(d2, "00:50:00"), 150}},
         {row(d2, 20, {kBoundary}), row(d1, QJsonValue(), {kBaseline})}},
        {"reading carried again",
         {{at(d1, "10:00:00"), 100},
          {at(d1, "10:30:00"), 100, {}, at(d1, "10:00:00")},
          {at(d1, "11:00:00"), 130}},
         {row(d1, 30, {kBaseline})}},
        {"reading older than the window",
         {{at("2026-03-01", "00:10:00"), 100, {}, at("2026-02-28", "23:50:00")},
          {at("2026-03-01", "00:20:00"), 120},
          {at("2026-03-01", "00:30:00"), 125}},
         {row("2026-03-01", 5, {kBaseline, kBoundary})}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rowsOf(c.readings, dayOptions()), c.rows) << c.name;
    }

    QJsonObject month = dayOptions();
    month["group"] = "month";
    // The same gap between days counts here because it stays within the month: 10 + 40 + 10 = 60.
    // Its length of nearly 24 hours still brings the note on timing.
    EXPECT_EQ(rowsOf({{at(d1, "10:00:00"), 100},
                      {at(d1, "10:10:00"), 110},
                      {at(d2, "10:00:00"), 150},
                      {at(d2, "10:10:00"), 160}},
                     month),
              (QJsonArray{row("2026-03", 60, {kBaseline, kApart})}));
}

TEST_F(UsageTest, CountersBeyondExactNumbersAndOverflowingSumsCountNothingNegative) {
    const QString d1 = "2026-03-10";
    // The reading's counter as any JSON number, beyond what a whole qint64 says.
    const auto counter = [](double number) -> Change {
        // The number is captured by value because the returned function runs after this call has
        // ended. It replaces the reading's own total, so the 0 given beside it in the cases has no
        // effect.
        return [number](QJsonObject& s) {
            QJsonObject counts = s["printCounts"].toObject();
            QJsonObject total = counts["total"].toObject();
            total["value"] = QJsonObject{{"value", number}, {"unit", "impressions"}};
            counts["total"] = total;
            s["printCounts"] = counts;
        };
    };
    const qint64 largest = kMaxSafeInteger;
    struct Case {
        const char* name;
        std::vector<Reading> readings;
        QJsonArray rows;
    };
    // A counter that is negative, fractional or too large is passed over as if it had not been
    // read: it neither counts nor moves the baseline, so 10, 2^53, 25 gives 25 - 10 = 15. If it is
    // the only reading there is no row at all. In the last case the intervals are largest, a
    // reset, 2 and 1; the sum stays at largest instead of growing past what JSON numbers hold
    // exactly.
    const std::vector<Case> cases = {
        {"9e18 between zeros",
         {{at(d1, "10:00:00"), 0},
          {at(d1, "10:10:00"), 0, counter(9e18)},
          {at(d1, "10:20:00"), 0},
          {at(d1, "10:30:00"), 0, counter(9e18)}},
         {row(d1, 0, {kBaseline})}},
        {"1e300 after a reading",
         {{at(d1, "10:00:00"), 5}, {at(d1, "10:10:00"), 0, counter(1e300)}},
         {row(d1, QJsonValue(), {kBaseline})}},
        {"2^64 - 1 as the only reading",
         {{at(d1, "10:00:00"), 0, counter(18446744073709551615.0)}},
         {}},
        {"2^53 passed over, then counting goes on",
         {{at(d1, "10:00:00"), 10},
          {at(d1, "10:10:00"), 0, counter(9007199254740992.0)},
          {at(d1, "10:20:00"), 25}},
         {row(d1, 15, {kBaseline})}},
        {"negative and fractional counters passed over",
         {{at(d1, "10:00:00"), 10},
          {at(d1, "10:10:00"), 0, counter(-1)},
          {at(d1, "10:20:00"), 0, counter(12.5)},
          {at(d1, "10:30:00"), 20}},
         {row(d1, 10, {kBaseline})}},
        {"the largest exact counter counts",
         {{at(d1, "10:00:00"), 0}, {at(d1, "10:10:00"), largest}},
         {row(d1, largest, {kBaseline})}},
        {"a sum carried past the largest exact number",
         {{at(d1, "10:00:00"), 0},
          {at(d1, "10:10:00"), largest},
          {at(d1, "10:20:00"), 0},
          {at(d1, "10:30:00"), 2},
          {at(d1, "10:40:00"), 3}},
         {row(d1, largest, {kBaseline, kReset})}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rowsOf(c.readings, dayOptions()), c.rows) << c.name;
    }
}

TEST_F(UsageTest, WindowFollowsTheTimeZone) {
    // Havana skips the midnight of 9 March 2025: that day starts at 05:00 UTC.
    const QJsonObject havana{{"from", "2025-03-09"},
                             {"to", "2025-03-09"},
                             {"group", "day"},
                             {"timezone", "America/Havana"}};
    // The first reading is a millisecond too early and is not used even as a baseline. The second
    // falls on the first instant of the day, which belongs to the window, so it becomes the
    // baseline and nothing is counted.
    EXPECT_EQ(
        rowsOf({{"2025-03-09T04:59:59.999Z", 100}, {"2025-03-09T05:00:00.000Z", 130}}, havana),
        (QJsonArray{row("2025-03-09", QJsonValue(), {kBaseline})}));
    const QJsonObject tokyo{
        {"from", "2026-03-10"}, {"to", "2026-03-10"}, {"group", "day"}, {"timezone", "Asia/Tokyo"}};
    // Tokyo is nine hours ahead of UTC, so its 10 March runs from 15:00 UTC on the 9th to 15:00
    // UTC on the 10th. The reading of 100 is a minute too early, 110 is the baseline, and 120 -
    // 110 = 10 is counted over 23 hours.
    EXPECT_EQ(rowsOf({{"2026-03-09T14:59:00.000Z", 100},
                      {"2026-03-09T15:00:00.000Z", 110},
                      {"2026-03-10T14:00:00.000Z", 120}},
                     tokyo),
              (QJsonArray{row("2026-03-10", 10, {kBaseline, kApart})}));
}

TEST_F(UsageTest, RefusesOptionsAndPages) {
    test::ReportDatabase database;
    Usage usage(database.path(), {});
    const Error options{"invalid-input",
                        "Choose valid dates within one year, grouping and timezone"};
    const Error page{"invalid-input", "Invalid report page"};
    struct Case {
        QJsonObject options;
        QString cursor;
        int limit;
        std::optional<Error> error;
    };
    // Changes one member of otherwise valid options, so a refusal can only come from that member.
    auto with = [](const char* key, const QJsonValue& value) {
        QJsonObject changed = dayOptions();
        changed[key] = value;
        return changed;
    };
    // The cases sit on both sides of each limit. From 2025-01-01, an end 366 days later is
    // accepted and one 367 days later is not. A cursor runs from 0 to 1000000 and a limit from 1
    // to 50. Dates must be zero-padded strings, and an empty timezone does not fall back to UTC.
    const Case cases[] = {
        {with("from", "2026-02-30"), "", 50, options},
        {with("from", "2026-3-01"), "", 50, options},
        {with("from", 20260301), "", 50, options},
        {with("to", "2026-02-28"), "", 50, options},
        {dayOptions("2025-01-01", "2026-01-03"), "", 50, options},
        {dayOptions("2025-01-01", "2026-01-02"), "", 50, std::nullopt},
        {with("group", "week"), "", 50, options},
        {with("timezone", ""), "", 50, options},
        {with("timezone", "Mars/Olympus"), "", 50, options},
        {dayOptions(), "x", 50, page},
        {dayOptions(), "-1", 50, page},
        {dayOptions(), "1000001", 50, page},
        {dayOptions(), "", 0, page},
        {dayOptions(), "", 51, page},
        {dayOptions(), "1000000", 50, std::nullopt},
    };
    for (const Case& c : cases) {
        const Result<QJsonObject> result = usage.page(c.options, c.cursor, c.limit);
        if (c.error) {
            EXPECT_EQ(result.error(), *c.error) << c.cursor.toStdString();
        } else {
            // The database has no printers, so accepted options give an empty page. A cursor
            // beyond the last row is no error either.
            EXPECT_EQ(
                expectOk(result),
                (QJsonObject{{"rows", QJsonArray()}, {"nextCursor", ""}, {"hasMore", false}}));
        }
    }
}

TEST_F(UsageTest, PagesComeFromOneBuild) {
    test::ReportDatabase database;
    database.addPrinter(printerConfig("p1", "192.0.2.10", 161), {});
    const QDate first(2026, 1, 1);
    // Sixty days from 1 January end on 1 March 2026, since January and February have 59. One
    // reading a day gives one row a day, enough for a full page of 50 and a rest of 10.
    for (int day = 0; day < 60; ++day) {
        const QString time = first.addDays(day).toString(Qt::ISODate) + "T12:00:00.000Z";
        database.addSnapshot("p1", time, countSnapshot("p1", time, 100 + day));
    }
    const QJsonObject options = dayOptions("2026-01-01", "2026-12-31");
    Usage usage(database.path(), {});
    const QJsonObject one = expectOk(usage.page(options, "", 50));
    EXPECT_EQ(one["rows"].toArray().size(), 50);
    EXPECT_EQ(one["rows"].toArray().first().toObject()["period"], "2026-03-01");
    EXPECT_EQ(one["nextCursor"], "50");
    EXPECT_EQ(one["hasMore"], true);

    // A snapshot recorded after the build shows only in a report with other options.
    database.addSnapshot("p1", "2026-03-02T12:00:00.000Z",
                         countSnapshot("p1", "2026-03-02T12:00:00.000Z", 500));
    // The same options reuse the rows already built. A new build would put 2 March first and shift
    // the others by one, so a row would be repeated across the two pages.
    const QJsonObject two = expectOk(usage.page(options, "50", 50));
    EXPECT_EQ(two["rows"].toArray().size(), 10);
    EXPECT_EQ(two["rows"].toArray().last().toObject()["period"], "2026-01-01");
    EXPECT_EQ(two["nextCursor"], "");
    EXPECT_EQ(two["hasMore"], false);
    QJsonObject longer = options;
    // Ending a day earlier excludes none of the readings, but options that differ at all call for
    // a new build, and that one sees the added snapshot.
    longer["to"] = "2026-12-30";
    EXPECT_EQ(expectOk(usage.page(longer, "", 1))["rows"].toArray().first().toObject()["period"],
              "2026-03-02");
}

TEST_F(UsageTest, CancelledBuildLeavesNothing) {
    test::ReportDatabase database;
    database.addPrinter(printerConfig("p1", "192.0.2.10", 161), {});
    database.addSnapshot("p1", at("2026-03-10", "10:00:00"),
                         countSnapshot("p1", at("2026-03-10", "10:00:00"), 1));
    bool cancelled = false;
    {
        // The callback holds the flag by reference, so setting it after construction cancels the
        // build that page() starts.
        Usage usage(database.path(), [&] { return cancelled; });
        cancelled = true;
        EXPECT_EQ(usage.page(dayOptions(), "", 50).error(),
                  (Error{"cancelled", "Report cancelled"}));
        cancelled = false;
        // A cancelled build must not be kept as the result for these options: the same object
        // builds again and finds the row.
        EXPECT_EQ(expectOk(usage.page(dayOptions(), "", 50))["rows"].toArray().size(), 1);
    }
    // Usage has been destroyed at the end of the block above, so neither the cancelled build nor
    // the finished one may still have files or directories here.
    EXPECT_TRUE(QDir(workspace.path()).entryList({"orv-usage-*"}, QDir::AllEntries).isEmpty());
}

}  // namespace
}  // namespace orv
