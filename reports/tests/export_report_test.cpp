/*
 * Runs exportReport over a small database and checks the CSV bytes as well as the row and byte
 * counts it answers. A test first stores printers, events or snapshots, through the fixture or
 * with plain SQL, and then exports into a buffer. The export reads what is stored at that moment,
 * so a test may change settings or records between two runs. Refusals, failed writes and
 * cancellation come back as an Error in the result.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <QBuffer>
#include <QJsonArray>

#include "reports/export_report.h"
#include "reports/tests/report_fixture.h"

namespace orv {
namespace {

using test::errorEntry;
using test::expectOk;
using test::latestState;
using test::printerConfig;

const QByteArray kFleetHeader =
    "\"Name\",\"Address\",\"Model\",\"Serial\",\"SNMP reachable\",\"Status\",\"Supplies\","
    "\"Lifetime counters\",\"Last attempt\",\"Model observed\",\"Issues\"\r\n";

class ExportReportTest : public ::testing::Test {
protected:
    test::ReportDatabase database;

    Result<QJsonObject> run(const QString& kind, QByteArray& bytes,
                            std::function<bool()> cancelled = {}) {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        return exportReport({database.path(), std::move(cancelled)}, kind, {}, buffer);
    }
    // Splitting at the newline leaves the carriage return on each line, which the expected texts
    // therefore carry, and an empty piece after the last one, removed here. The row count is the
    // lines less the header; this holds only while no cell contains a line break.
    QList<QByteArray> lines(const QString& kind) {
        QByteArray bytes;
        const QJsonObject result = expectOk(run(kind, bytes));
        EXPECT_EQ(result["bytes"].toInteger(), bytes.size());
        EXPECT_TRUE(bytes.endsWith("\r\n"));
        QList<QByteArray> split = bytes.split('\n');
        split.removeLast();
        EXPECT_EQ(result["rows"].toInteger(), split.size() - 1);
        return split;
    }
};

TEST_F(ExportReportTest, EmptyDatabaseGivesTheHeaderOnly) {
    QByteArray bytes;
    EXPECT_EQ(expectOk(run("fleet", bytes)),
              (QJsonObject{{"rows", 0}, {"bytes", kFleetHeader.size()}}));
    EXPECT_EQ(bytes, kFleetHeader);
    EXPECT_EQ(lines("report").size(), 1);
    EXPECT_EQ(lines("history").size(), 1);
}

TEST_F(ExportReportTest, PrinterReportsReadTheStoredState) {
    QJsonObject named = printerConfig("p1", "192.0.2.10", 161);
    // Stored as it is; the apostrophe that keeps a spreadsheet from reading it as a formula is
    // added on export.
    named["name"] = "=1+2";
    QJsonObject silent = latestState({}, {});
    silent["reachable"] = false;
    database.addPrinter(named, latestState({errorEntry("bits:1", "Paper jam", "critical")}, {}));
    database.addPrinter(printerConfig("p2", "192.0.2.11", 161), silent);
    database.addPrinter(printerConfig("p3", "192.0.2.12", 161), {});
    const QJsonArray toner{
        QJsonObject{{"description", "Black Toner"}, {"type", 3}, {"percent", 15}}};
    database.addPrinter(printerConfig("p4", "192.0.2.13", 161), latestState({}, toner));
    // The last argument tells whether the event is resolved. Of the three, only the first is both
    // open and more than info, so the issues cell ends up as Door open alone.
    database.addEvent("p4", "Door open", "warning", "2026-03-01T09:00:00.000Z", false);
    database.addEvent("p4", "Ready", "info", "2026-03-01T09:01:00.000Z", false);
    database.addEvent("p4", "Tray missing", "warning", "2026-03-01T09:02:00.000Z", true);

    const QList<QByteArray> fleet = lines("fleet");
    ASSERT_EQ(fleet.size(), 5);
    EXPECT_EQ(fleet[0] + '\n', kFleetHeader);
    EXPECT_TRUE(
        fleet[1].startsWith("\"'=1+2\",\"192.0.2.10\",\"Office Laser 400\",\"SN-0001\","
                            "\"true\",\"Idle\""));
    // A printer never checked has empty cells here, where the report below writes Unavailable and
    // Awaiting first check.
    EXPECT_EQ(fleet[3],
              "\"Printer p3\",\"192.0.2.12\",\"\",\"\",\"Not checked\",\"\",\"\",\"\","
              "\"\",\"\",\"\"\r");
    EXPECT_TRUE(fleet[4].endsWith(",\"Door open\"\r"));

    // Below the stored threshold of 10 the low toner is no warning; the open door still is.
    database.setSettings({{"lowTonerPercent", 10}});
    const QList<QByteArray> report = lines("report");
    ASSERT_EQ(report.size(), 5);
    EXPECT_TRUE(report[1].contains(",\"Not ready\",\"Error\","));
    EXPECT_TRUE(report[2].contains(",\"Unreachable\",\"Offline\","));
    EXPECT_TRUE(
        report[3].startsWith("\"Printer p3\",\"192.0.2.12\",\"Unavailable\","
                             "\"Unavailable\",\"Unavailable\",\"Unavailable\","
                             "\"Unavailable\",\"Awaiting first check\""));
    EXPECT_TRUE(report[4].contains(",\"Black Toner: 15%\",\"Ready\",\"Warning\",\"Door open\","));
}

// Five events give three rows: the two of severity info are left out, while resolved ones stay.
// Printer a comes before b, and within a the event of 08:04 before that of 08:01.
TEST_F(ExportReportTest, HistoryHoldsActionableEventsByPrinterNewestFirst) {
    database.addPrinter(printerConfig("a", "192.0.2.10", 161), {});
    database.addPrinter(printerConfig("b", "192.0.2.11", 161), {});
    database.addEvent("b", "Paper jam", "critical", "2026-03-01T08:00:00.000Z", true);
    database.addEvent("a", "Door open", "warning", "2026-03-01T08:01:00.000Z", true);
    database.addEvent("a", "Ready", "info", "2026-03-01T08:02:00.000Z", false);
    database.addEvent("a", "Sleep mode", "info", "2026-03-01T08:03:00.000Z", false);
    database.addEvent("a", "Toner empty", "critical", "2026-03-01T08:04:00.000Z", false);
    const QList<QByteArray> history = lines("history");
    ASSERT_EQ(history.size(), 4);
    EXPECT_EQ(history[0],
              "\"Printer ID\",\"Source\",\"Message\",\"Severity\",\"First seen\","
              "\"Last seen\",\"Resolved\"\r");
    EXPECT_EQ(history[1],
              "\"a\",\"bits\",\"Toner empty\",\"critical\","
              "\"2026-03-01T08:04:00.000Z\",\"2026-03-01T08:04:00.000Z\",\"\"\r");
    EXPECT_TRUE(history[2].startsWith("\"a\",\"bits\",\"Door open\""));
    EXPECT_TRUE(history[3].startsWith("\"b\",\"bits\",\"Paper jam\""));
}

// One snapshot a day for 120 days, starting on 1 January, ends on 30 April (31 + 28 + 31 + 30 =
// 120). Rows run from the newest day back, and the first day has one too although no earlier
// reading exists.
TEST_F(ExportReportTest, UsageExportPagesThroughAllRows) {
    database.addPrinter(printerConfig("p1", "192.0.2.10", 161), {});
    const QDate first(2026, 1, 1);
    for (int day = 0; day < 120; ++day) {
        const QString at = first.addDays(day).toString(Qt::ISODate) + "T12:00:00.000Z";
        database.addSnapshot("p1", at, test::countSnapshot("p1", at, 100 + day));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    const QJsonObject filters{
        {"from", "2026-01-01"}, {"to", "2026-12-31"}, {"group", "day"}, {"timezone", "UTC"}};
    EXPECT_EQ(expectOk(exportReport({database.path(), {}}, "usage", filters, buffer))["rows"], 120);
    const QList<QByteArray> lines = bytes.split('\n');
    // A header, 120 rows and the empty piece after the final line break.
    ASSERT_EQ(lines.size(), 122);
    EXPECT_TRUE(lines[1].startsWith("\"Printer p1\",\"2026-04-30\","));
    EXPECT_TRUE(lines[120].startsWith("\"Printer p1\",\"2026-01-01\","));
}

TEST_F(ExportReportTest, RefusesBadRecordsAndKinds) {
    QByteArray bytes;
    EXPECT_EQ(run("Fleet", bytes).error(), (Error{"invalid-input", "Invalid report kind"}));
    // The kind is matched with its letter case and refused before a byte is written.
    EXPECT_TRUE(bytes.isEmpty());

    // Valid JSON is not enough: a record must be an object. The next update makes the
    // configuration an acceptable object, so that the latest state is what fails.
    database.execute("INSERT INTO printers(id,config,latest) VALUES('x','[1]',NULL)");
    EXPECT_EQ(run("fleet", bytes).error(), (Error{"corrupt-data", "Invalid stored record"}));
    database.execute("UPDATE printers SET config='{}',latest='not json'");
    EXPECT_EQ(run("report", bytes).error(), (Error{"corrupt-data", "Invalid stored record"}));
    // Exactly 8 MiB is a stored record; one byte more is not.
    database.execute(
        "UPDATE printers SET latest='{\"a\":\"' || printf('%.*c', 8388600, 'x') || "
        "'\"}'");
    // The text around the filler takes 8 bytes, 6 before and 2 after, so 8388600 + 8 = 8388608,
    // which is 8 * 1024 * 1024.
    EXPECT_TRUE(run("fleet", bytes).ok());
    database.execute(
        "UPDATE printers SET latest='{\"a\":\"' || printf('%.*c', 8388601, 'x') || "
        "'\"}'");
    EXPECT_EQ(run("fleet", bytes).error(), (Error{"size-limit", "Stored record exceeds limit"}));

    // With no events stored, the header is all there is to write, so this failure shows that
    // already the first write is checked.
    QBuffer readOnly;
    readOnly.open(QIODevice::ReadOnly);
    EXPECT_EQ(exportReport({database.path(), {}}, "history", {}, readOnly).error(),
              (Error{"write-failed", "Export could not be written"}));
}

TEST_F(ExportReportTest, CancellationAtAChecksOrInsideAStatement) {
    database.addPrinter(printerConfig("a", "192.0.2.10", 161), {});
    database.addPrinter(printerConfig("b", "192.0.2.11", 161), {});
    QByteArray bytes;
    // The callback answers false three times and true from the fourth call on, so the export has
    // to ask repeatedly, not just at the start.
    int calls = 0;
    EXPECT_EQ(run("fleet", bytes, [&] { return ++calls > 3; }).error(),
              (Error{"cancelled", "Export cancelled"}));

    // The sort of many events runs long before the first row: the progress handler stops it.
    database.execute(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<50000) "
        "INSERT INTO events(printerId,source,key,message,severity,firstSeen,lastSeen) "
        "SELECT 'a','bits','k','Jam '||x,'critical','t','t' FROM n");
    std::atomic<int> seen = 0;
    const Result<QJsonObject> interrupted =
        run("history", bytes, [&] { return seen.fetch_add(1) >= 2; });
    // A stop inside a running statement comes back as a database error, not as cancelled, so a
    // caller cannot tell from the error alone that its own cancellation caused it.
    EXPECT_EQ(interrupted.error(), (Error{"database", "Local storage operation failed"}));
}

}  // namespace
}  // namespace orv
