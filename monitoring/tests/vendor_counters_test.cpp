/*
 * Checks the parsers of Pantum billing JSON and Ricoh counter pages with tables of inputs and
 * expected results. A parser's result is flattened by describe into one string, which is compared
 * with the text from counts or with the text of the one expected error. Ricoh pages come from
 * fixture files and are altered in memory, so a bad case usually differs from a good page by one
 * small edit. The counter row and cell text functions have tables of their own.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "monitoring/makers/vendor_counters.h"
#include "tests/support/peer_env.h"

namespace {

// Both parsers are expected to give this one error whatever is wrong with the input, so a change
// to its code or message breaks the failing cases of both tables.
const orv::Error kUnsupported{"unsupported-layout", "Unsupported printer counter response"};

QString fixturePage(const char* name) {
    QFile file(orv::test::sourcePath(QStringLiteral("tests/fixtures/vendor/") + name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return QString::fromUtf8(file.readAll());
}

// Success becomes compact JSON and failure becomes code, space, message, so one comparison covers
// both and a failed case prints what the parser really gave.
std::string describe(const orv::Result<QJsonObject>& result) {
    if (!result.ok()) return (result.error().code + " " + result.error().message).toStdString();
    return QJsonDocument(result.value()).toJson(QJsonDocument::Compact).toStdString();
}

// QJsonObject keeps its keys sorted, so this text matches the parser's in whatever order the
// parser filled its object.
std::string counts(qint64 color, qint64 mono, qint64 total) {
    return QJsonDocument(QJsonObject{{"color", double(color)},
                                     {"mono", double(mono)},
                                     {"total", double(total)}})
        .toJson(QJsonDocument::Compact)
        .toStdString();
}

QJsonObject billing(const QJsonArray& counters, const QJsonValue& supported = true) {
    return {{"UsageCounterSupported", supported}, {"UsageCounters", counters}};
}

// The defaults agree with each other: colour 10 + 5 = 15, mono 100 + 20 = 120, total 110 + 25 =
// 135, which is 15 + 120. Passing 24 makes the total 134 and breaks only that sum.
QJsonArray pantumCounters(qint64 copyTotal = 25) {
    const auto entry = [](const char* name, const QJsonValue& count) {
        return QJsonObject{{"DomesticName", name}, {"Count", count}};
    };
    return {entry("PRINT_TOTAL_COLOR_IMPRESSION", 10),
            entry("COPY_TOTAL_COLOR_IMPRESSION", 5),
            entry("PRINT_TOTAL_BW_IMPRESSION", 100),
            entry("COPY_TOTAL_BW_IMPRESSION", 20),
            entry("PRINT_TOTAL_IMPRESSION", 110),
            entry("COPY_TOTAL_IMPRESSION", copyTotal),
            entry("SCAN_TOTAL", 7)};
}

QJsonArray with(QJsonArray counters, const QJsonValue& extra) {
    counters.append(extra);
    return counters;
}

TEST(PantumBillingCounters, Documents) {
    const std::string error = describe(kUnsupported);
    QJsonArray withoutCopyBw = pantumCounters();
    // Index 3 is COPY_TOTAL_BW_IMPRESSION, so this relies on the order of the entries in
    // pantumCounters.
    withoutCopyBw.removeAt(3);
    QJsonArray hugeParts;
    for (const char* suffix : {"COLOR_IMPRESSION", "BW_IMPRESSION", "IMPRESSION"}) {
        for (const char* kind : {"PRINT_TOTAL_", "COPY_TOTAL_"}) {
            // Each count is 2^52, so a print and copy pair sums to 2^53, one past the limit that
            // the case names.
            hugeParts.append(QJsonObject{{"DomesticName", QString(kind) + suffix},
                                         {"Count", 4503599627370496.0}});
        }
    }
    struct Case {
        const char* name;
        QJsonObject document;
        std::string expected;
    };
    // The bad extra entries carry no name that the sums use, so these cases require the parser to
    // check the entries it ignores as well as the six it adds up.
    const std::vector<Case> cases = {
        {"print plus copy, other names ignored", billing(pantumCounters()), counts(15, 120, 135)},
        {"colour and mono must add up to the total", billing(pantumCounters(24)), error},
        {"supported given as a string", billing(pantumCounters(), "true"), error},
        {"supported missing", QJsonObject{{"UsageCounters", pantumCounters()}}, error},
        {"no counters", billing({}), error},
        {"counters not an array",
         QJsonObject{{"UsageCounterSupported", true}, {"UsageCounters", QJsonObject{}}}, error},
        {"a name twice, even with the same count",
         billing(with(pantumCounters(), QJsonObject{{"DomesticName", "SCAN_TOTAL"}, {"Count", 7}})),
         error},
        {"a missing part", billing(withoutCopyBw), error},
        {"a negative count",
         billing(with(pantumCounters(), QJsonObject{{"DomesticName", "X"}, {"Count", -1}})), error},
        {"a fractional count",
         billing(with(pantumCounters(), QJsonObject{{"DomesticName", "X"}, {"Count", 1.5}})),
         error},
        {"a count given as text",
         billing(with(pantumCounters(), QJsonObject{{"DomesticName", "X"}, {"Count", "1"}})),
         error},
        {"a name that is not text",
         billing(with(pantumCounters(), QJsonObject{{"DomesticName", 1}, {"Count", 1}})), error},
        {"an element that is not an object", billing(with(pantumCounters(), 3)), error},
        {"sums beyond 2^53 - 1", billing(hugeParts), error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(orv::parsePantumBillingCounters(c.document)), c.expected);
    }
}

TEST(RicohCounterPage, Pages) {
    const QString page = fixturePage("ricoh_counter_page.html");
    const std::string error = describe(kUnsupported);
    const auto edited = [&](const QString& from, const QString& to) {
        // If the fixture lost this text, the replace would change nothing and the case would run
        // on the plain page.
        EXPECT_TRUE(page.contains(from)) << from.toStdString();
        return QString(page).replace(from, to);
    };
    // The byte limit counts UTF-8, not characters.
    const auto padded = [&](qsizetype bytes) {
        // The comment marks take 7 bytes. U+00E9 takes two bytes in UTF-8, so half as many of them
        // fill the space, and an odd byte left over becomes one x.
        const qsizetype fill = bytes - page.toUtf8().size() - 7;
        return page + "<!--" + QString(fill / 2, QChar(0xe9)) + QString(fill % 2, 'x') + "-->";
    };
    struct Case {
        const char* name;
        QString html;
        std::string expected;
    };
    // In the thousands separator case the total rises by 1,000 as well, so merely dropping the
    // comma would not make the sums disagree; the comma itself has to be refused. The second
    // counting row holds 0 for the same reason: the sums stay right and only the repeated row is
    // wrong.
    const std::vector<Case> cases = {
        {"sections of total, copier, printer and fax", page, counts(315, 1035, 1350)},
        {"a total above a leading copier section",
         fixturePage("ricoh_counter_page_copier_first.html"), counts(10, 54, 64)},
        {"a page of exactly the limit", padded(524288), counts(315, 1035, 1350)},
        {"a page over the limit", padded(524289), error},
        {"no fax section", edited("standard\">Fax<", "standard\">Telefax<"), error},
        {"a thousands separator", edited("<td>100</td>", "<td>1,100</td>").replace("1350", "2350"),
         error},
        {"a second counting row",
         edited("<td>Full Color</td><td>:</td><td>200</td></tr>",
                "<td>Full Color</td><td>:</td><td>200</td></tr>"
                "<tr><td></td><td>Full Color</td><td>:</td><td>0</td></tr>"),
         error},
        {"a section name twice", edited(">Send/TX Total<", ">Printer<"), error},
        {"counts that do not add up", edited("1350", "1351"), error},
        {"a total labelled for the copier-first layout", edited(">Total Counter<", ">Total<"),
         error},
        {"an unclosed script keeps its heading", edited("</script>", ""), error},
        {"no sections", QString("<html><body>Total Counter : 5</body></html>"), error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(orv::parseRicohCounterPage(c.html)), c.expected);
    }
}

TEST(RicohCounterPage, CounterRows) {
    const auto value = [](const QString& content, const QString& label = "Full Color") {
        return orv::ricohCounterValue({{"S", content}}, "S", label);
    };
    const auto row = [](const QString& count) {
        return "<tr><td></td><td>Full Color</td><td>:</td><td>" + count + "</td></tr>";
    };
    struct Case {
        QString content;
        std::optional<qint64> expected;
    };
    // The largest count taken is 2^53 - 1. Two matching rows give no value even when they agree,
    // and an unreadable match is not passed over for a later one, while a row without the colon
    // does not match at all. mid(4) cuts the opening row tag, so the last two cases supply their
    // own: a row left open ends where the next begins, and a longer tag name starts no row.
    const std::vector<Case> cases = {
        {row("0007"), 7},
        {row(" 7 "), 7},
        {row("9007199254740991"), 9007199254740991},
        {row("9007199254740992"), std::nullopt},
        {row("99999999999999999999"), std::nullopt},
        {row("+7"), std::nullopt},
        {row("-7"), std::nullopt},
        {row("7a"), std::nullopt},
        {row(""), std::nullopt},
        {"<tr><td></td><td>Full Color</td><td>:</td></tr>", std::nullopt},
        {"<tr><td>x</td><td>Full Color</td><td> : </td><td>7</td><td>extra</td></tr>", 7},
        {"<tr><td></td><td>Full Color</td><td>=</td><td>7</td></tr>" + row("8"), 8},
        {row("7") + row("7"), std::nullopt},
        {row("x") + row("7"), std::nullopt},
        {"<tr class=a><td>open<tr>" + row("9").mid(4), 9},
        {"<trx>" + row("5").mid(4), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        EXPECT_EQ(value(c.content), c.expected);
    }
    EXPECT_EQ(orv::ricohCounterValue({}, "S", "Full Color"), std::nullopt);
}

TEST(RicohCounterPage, CellText) {
    struct Case {
        const char* html;
        const char* text;
    };
    // The ampersand entity is decoded before the non-breaking space, so a doubly escaped space is
    // still trimmed away. Entity names are case-sensitive, and a tag ends at the first closing
    // bracket, even inside quotes.
    const std::vector<Case> cases = {
        {"<b>Black &amp; White</b>", "Black & White"},
        {"&amp;nbsp;x&nbsp;", "x"},
        {"&AMP; &NBSP;", "&AMP; &NBSP;"},
        {"a<br/>b", "ab"},
        {"1 < 2", "1 < 2"},
        {"<a href='x>y'>z</a>", "y'>z"},
        {" \n\t text \r\n ", "text"},
    };
    for (const Case& c : cases) EXPECT_EQ(orv::htmlCellText(c.html).toStdString(), c.text);
}

}  // namespace
