/*
 * Pins down the text of report cells without a database: how a value becomes a quoted CSV cell,
 * how a printer's last state and its open events become labels, how page counts are derived and
 * how they make up a row. The inputs are small JSON objects, often a plain latest state with one
 * section changed, so that a different answer can be traced to that section. reportRow answers
 * JSON values, with null kept apart from text; csvLine is what turns such values into bytes, and
 * the two are tested on their own.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include "reports/csv_cells.h"
#include "reports/print_counts.h"
#include "reports/printer_status.h"
#include "reports/report_rows.h"
#include "reports/tests/report_fixture.h"

namespace orv {
namespace {

using test::available;
using test::errorEntry;
using test::latestState;
using test::unavailable;

TEST(CsvLineTest, EncodesEachKindOfCell) {
    struct Case {
        QJsonValue cell;
        QByteArray line;
    };
    // An apostrophe goes before text that a spreadsheet could run as a formula: a leading =, +, -
    // or @, also behind spaces, including the no-break and the ideographic one, and before a
    // leading tab or carriage return. The number -5 gets it too, but a-b does not. Numbers are
    // shortened, so 0.1 + 0.2 gives 0.3, and null becomes an empty quoted cell.
    const Case cases[] = {
        {"=1+2", "\"'=1+2\""},
        {"  @x", "\"'  @x\""},
        {"\tplain", "\"'\tplain\""},
        {"\rx", "\"'\rx\""},
        {QString(QChar(0x00A0)) + "=1", "\"'\xC2\xA0=1\""},
        {QString(QChar(0x3000)) + "+1", "\"'\xE3\x80\x80+1\""},
        {"a-b", "\"a-b\""},
        {-5, "\"'-5\""},
        {"a\"b", "\"a\"\"b\""},
        {"two\nlines", "\"two\nlines\""},
        {30, "\"30\""},
        {0.5, "\"0.5\""},
        {1e16, "\"1e+16\""},
        {0.1 + 0.2, "\"0.3\""},
        {true, "\"true\""},
        {QJsonValue::Null, "\"\""},
        {QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"), "\"Gr\xC3\xBC\xC3\x9F\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(csvLine(QJsonArray{c.cell}), c.line + "\r\n") << c.line.toStdString();
    }
    EXPECT_EQ(csvLine(QJsonArray{"a", 1, QJsonValue::Null}), "\"a\",\"1\",\"\"\r\n");
}

// Stored text written straight from its bytes comes out as csvLine writes the decoded text.
TEST(CsvLineTest, StoredBytesWriteAsTheirText) {
    // Two of the texts hold broken UTF-8: fromUtf8() puts the replacement character where a byte
    // cannot be decoded, and appendCsvCell has to do the same. The expected line comes from
    // csvLine, so a changed rule has to change in both functions.
    const QByteArray texts[] = {
        "",
        "plain",
        "=1+2",
        "  @x",
        "\tplain",
        "\rx",
        "\x0B-1",
        " \f=x",
        "a-b",
        "a\"b\"\"",
        "two\nlines",
        "\xC2\xA0=1",
        "\xE3\x80\x80+1",
        "Gr\xC3\xBC\xC3\x9F",
        "bad \xFF\xC3 bytes",
        "\xC3",
        "\"=x",
    };
    for (const QByteArray& text : texts) {
        QByteArray line;
        appendCsvCell(line, text);
        EXPECT_EQ(line + "\r\n", csvLine(QJsonArray{QString::fromUtf8(text)}))
            << text.toStdString();
    }
}

// An entry of severity info: it leaves the printer Ready but still gives the label Sleeping.
QJsonObject sleeping() { return latestState({errorEntry("bits:1", "Sleep mode", "info")}, {}); }

TEST(PrinterStatusTest, ReadyAndStatusLabels) {
    // The threshold of 20 is inclusive: 20% is already low, 21% is not.
    const QJsonArray toner20{
        QJsonObject{{"description", "Black Toner"}, {"type", 21}, {"percent", 20}}};
    const QJsonArray toner21{
        QJsonObject{{"description", "Black Toner"}, {"type", 21}, {"percent", 21}}};
    QJsonObject unreachable = latestState({}, {});
    unreachable["reachable"] = false;
    QJsonObject printing = latestState({}, {});
    printing["status"] = available("Printing", "2026-03-01T10:00:00.000Z");
    QJsonObject bitsFailed = latestState({}, {});
    bitsFailed["errors"] = QJsonObject{{"bits", unavailable("failed")}};
    // The bits were read and are empty, yet the unread alerts are enough to withhold Ready.
    QJsonObject alertsFailed = latestState({}, {});
    alertsFailed["errors"] =
        QJsonObject{{"bits", available(QJsonArray(), "2026-03-01T10:00:00.000Z")},
                    {"alerts", unavailable("failed")}};
    const QJsonArray criticalEvent{QJsonObject{{"message", "Jam"}, {"severity", "critical"}}};
    const QJsonArray warningEvent{QJsonObject{{"message", "Door open"}, {"severity", "warning"}}};
    const QJsonArray benignEvent{QJsonObject{{"message", "Ready"}, {"severity", "info"}}};

    struct Case {
        const char* name;
        QJsonObject latest;
        QJsonArray events;
        QString ready;
        QString status;
    };
    // The two answers can differ: a warning event or low toner leaves the printer Ready but
    // changes its status, and an open critical event makes the status Error while readiness is
    // Unavailable. Not ready appears here just for a critical entry in the printer's own state.
    const Case cases[] = {
        {"never checked", {}, {}, "Unavailable", "Awaiting first check"},
        {"silent", unreachable, {}, "Unreachable", "Offline"},
        {"idle", latestState({}, {}), {}, "Ready", "Ready"},
        {"critical bit",
         latestState({errorEntry("bits:1", "Paper jam", "critical")}, {}),
         {},
         "Not ready",
         "Error"},
        {"open critical event", latestState({}, {}), criticalEvent, "Unavailable", "Error"},
        {"open warning event", latestState({}, {}), warningEvent, "Ready", "Warning"},
        {"benign event", latestState({}, {}), benignEvent, "Ready", "Ready"},
        {"toner at threshold", latestState({}, toner20), {}, "Ready", "Warning"},
        {"toner above threshold", latestState({}, toner21), {}, "Ready", "Ready"},
        {"sleeping", sleeping(), {}, "Ready", "Sleeping"},
        {"printing", printing, {}, "Printing", "Printing"},
        {"error bits unread", bitsFailed, {}, "Unavailable", "Unknown"},
        {"alerts unread", alertsFailed, {}, "Unavailable", "Unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readyToPrint(c.latest, c.events), c.ready) << c.name;
        EXPECT_EQ(printerStatusLabel(c.latest, c.events, 20), c.status) << c.name;
    }
    // Events of severity info are left out and the others keep their order.
    EXPECT_EQ(issueText(QJsonArray{warningEvent[0], benignEvent[0], criticalEvent[0]}),
              "Door open; Jam");
}

TEST(PrintCountsTest, DerivesSectionsFromOneMarkerOrPrintCounts) {
    const QString at = "2026-03-01T10:00:00.000Z";
    // One process colorant and no spot colorant mean that everything this marker printed is mono,
    // so mono equals the total of 4200 and color has no count.
    const QJsonObject marker{{"index", "1.1"},
                             {"value", 4200},
                             {"unit", "impressions"},
                             {"processColorants", 1},
                             {"spotColorants", 0}};
    QJsonObject latest = latestState({}, {});
    latest.remove("printCounts");
    latest["counters"] = available(QJsonArray{marker}, at);
    QJsonObject counts = derivePrintCounts(latest);
    EXPECT_EQ(counterCell(counts["total"].toObject()), "4200 pages");
    EXPECT_EQ(counterCell(counts["mono"].toObject()), "4200 pages");
    EXPECT_EQ(counterCell(counts["color"].toObject()), "Unavailable");
    EXPECT_EQ(counts["total"].toObject()["observedAt"], at);

    QJsonObject stale = latest;
    // toObject() gives a copy, so the changed section has to be put back.
    QJsonObject section = stale["counters"].toObject();
    section["availability"] = "stale";
    stale["counters"] = section;
    EXPECT_EQ(counterCell(derivePrintCounts(stale)["total"].toObject()), "4200 pages (stale)");

    QJsonObject colourMarker = marker;
    // With four colorants the marker may count pages of both sorts together, and a mono share
    // cannot be told from it.
    colourMarker["processColorants"] = 4;
    latest["counters"] = available(QJsonArray{colourMarker}, at);
    EXPECT_EQ(counterCell(derivePrintCounts(latest)["mono"].toObject()), "Unavailable");

    // A vendor reading replaces the derived section, even when the counters could not be read.
    latest["counters"] = unavailable("failed");
    latest["printCounts"] =
        QJsonObject{{"color", available(QJsonObject{{"value", 77}, {"unit", "impressions"}}, at)}};
    counts = derivePrintCounts(latest);
    EXPECT_EQ(counterCell(counts["color"].toObject()), "77 pages");
    EXPECT_EQ(counts["total"].toObject()["availability"], "failed");

    // The counters are still unread from the step above. Failed is kept apart from unsupported,
    // which is what an empty state gives for all three sections below.
    latest["model"] = unavailable("failed");
    latest.remove("printCounts");
    counts = derivePrintCounts(latest);
    EXPECT_EQ(counts["mono"].toObject()["availability"], "failed");
    EXPECT_EQ(derivePrintCounts({}), (QJsonObject{{"color", unsupportedSection()},
                                                  {"mono", unsupportedSection()},
                                                  {"total", unsupportedSection()}}));
}

TEST(ReportRowTest, PrinterRowsOfBothKinds) {
    const QJsonObject config = test::printerConfig("p1", "192.0.2.10", 161);
    // Without a latest state, single values such as the model are null and the joined lists are
    // empty strings; the report row puts words in such places instead.
    const QJsonArray fleetEmpty = reportRow("fleet", config, {}, {}, 20);
    EXPECT_EQ(fleetEmpty,
              (QJsonArray{"Printer p1", "192.0.2.10", QJsonValue(), QJsonValue(), "Not checked",
                          QJsonValue(), "", "", QJsonValue(), QJsonValue(), ""}));
    const QJsonArray reportEmpty = reportRow("report", config, {}, {}, 20);
    EXPECT_EQ(reportEmpty[2], "Unavailable");
    EXPECT_EQ(reportEmpty[4], "Unavailable");
    EXPECT_EQ(reportEmpty[5], "Unavailable");
    EXPECT_EQ(reportEmpty[6], "Unavailable");
    EXPECT_EQ(reportEmpty[7], "Awaiting first check");

    // The fleet row lists all five and the report row only Black Toner and Cyan ink: waste
    // containers are left out with a type or without, and an ink needs no type to be counted. Drum
    // has no percent, so the fleet row calls it Unavailable.
    const QJsonArray supplies{
        QJsonObject{{"description", "Black Toner"}, {"type", 3}, {"percent", 40}},
        QJsonObject{{"description", "Waste Toner Box"}, {"type", 4}, {"percent", 90}},
        QJsonObject{{"description", "Cyan ink"}, {"percent", 55}},
        QJsonObject{{"description", "Waste ink pad"}, {"percent", 10}},
        QJsonObject{{"description", "Drum"}, {"type", 9}}};
    const QJsonObject latest = latestState({}, supplies);
    const QJsonArray fleet = reportRow("fleet", config, latest, {}, 20);
    EXPECT_EQ(fleet[4], true);
    EXPECT_EQ(fleet[6],
              "Black Toner: 40%; Waste Toner Box: 90%; Cyan ink: 55%; Waste ink pad: "
              "10%; Drum: Unavailable");
    EXPECT_EQ(fleet[7], "12345 pages (marker 1.1)");
    const QJsonArray report = reportRow("report", config, latest, {}, 20);
    EXPECT_EQ(report[5], "Black Toner: 40%; Cyan ink: 55%");
    EXPECT_EQ(report[3], "12345 pages");

    QJsonObject stale = latest;
    QJsonObject section = stale["supplies"].toObject();
    section["availability"] = "stale";
    stale["supplies"] = section;
    EXPECT_EQ(reportRow("report", config, stale, {}, 20)[5],
              "Black Toner: 40% (stale); Cyan ink: 55% (stale)");
}

TEST(ReportRowTest, HeadersAndOtherKinds) {
    EXPECT_EQ(reportHeaders("usage"), (QStringList{"Printer", "Period", "Unit", "Color", "B&W",
                                                   "Total", "Coverage notes"}));
    EXPECT_EQ(reportHeaders("report").size(), 14);
    EXPECT_EQ(reportHeaders("history").size(), 7);
    // Kinds match exactly, letter case included. The failure line is reached only if no exception
    // came; an exception of another type than Error would pass this catch and fail the test.
    for (const char* kind : {"Fleet", "usage-csv", "backup", ""}) {
        try {
            reportHeaders(kind);
            ADD_FAILURE() << kind;
        } catch (const Error& error) {
            EXPECT_EQ(error, (Error{"invalid-input", "Invalid report kind"}));
        }
    }
    // The unknown color stays null: it is neither written as 0 nor worked out as 30 - 12 = 18.
    const QJsonObject usage{{"name", "Front desk"},
                            {"period", "2026-03-01"},
                            {"unit", "impressions"},
                            {"color", QJsonValue()},
                            {"mono", 12},
                            {"total", 30},
                            {"notes", QJsonArray{"First note", "Second note"}}};
    EXPECT_EQ(reportRow("usage", usage, {}, {}, 20),
              (QJsonArray{"Front desk", "2026-03-01", "impressions", QJsonValue(), 12, 30,
                          "First note; Second note"}));
}

}  // namespace
}  // namespace orv
