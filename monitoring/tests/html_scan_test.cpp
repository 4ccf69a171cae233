/*
 * Checks the HTML scanners by running them and an equivalent regular expression over the same page
 * and requiring equal results. Scanners that find something are compared by the positions of the
 * whole match and its content, those that remove something by the text left over. One test feeds
 * them many random pages, the other a few pages written around the difficult cases. A change to a
 * scanner therefore needs the same change in its pattern here.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QStringList>
#include <random>

#include "monitoring/makers/html_scan.h"

namespace {

using orv::html::Match;

// The patterns the scanners stand for, run by the pattern engine as the reference.
QRegularExpression pagePattern(const char* pattern) {
    // The dot has to match line breaks too, since scripts, rows and cells may run over several
    // lines.
    return QRegularExpression(
        QString::fromLatin1(pattern),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
}

// The closing tag must repeat the name that opened: "<script>a</style></script>b" leaves only "b".
// The word boundary keeps "<scriptx>" from opening a block.
const QRegularExpression kHidden = pagePattern("<(script|style)\\b[^>]*>.*?</\\1>");
// The content may not hold another tag, so a heading with "<b>" inside is no match. The opening
// tag may contain a stray "<", as it ends only at ">".
const QRegularExpression kHeading =
    pagePattern("<div\\b[^>]*class=[\"']standard[\"'][^>]*>([^<]*)</div>");
// The content may not contain another row start. In "<tr><tr>b</tr>" the first tag therefore
// matches nothing and the row found is the second, with content "b".
const QRegularExpression kRow = pagePattern("<tr\\b[^>]*>((?:(?!<tr\\b).)*?)</tr>");
// Unlike rows, a cell may contain another cell start: "<td><td>a</td>" is one cell with content
// "<td>a".
const QRegularExpression kCell = pagePattern("<td\\b[^>]*>(.*?)</td>");
// Runs from the first "<" to the next ">": "a<b<c>d>e<f" becomes "ad>e<f". A "<" that is never
// closed stays.
const QRegularExpression kTag = pagePattern("<[^>]*>");

// Matches come from left to right without overlap, and the scanners must return them in that
// order. Group 1 is the content, so this serves the heading, row and cell patterns.
QList<Match> referenceMatches(const QRegularExpression& pattern, const QString& text) {
    QList<Match> matches;
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        matches.append(
            Match{{m.capturedStart(), m.capturedEnd()}, {m.capturedStart(1), m.capturedEnd(1)}});
    }
    return matches;
}

QString referenceRemoved(const QRegularExpression& pattern, const QString& text) {
    // QString::remove changes the string in place, so it works on a copy.
    return QString(text).remove(pattern);
}

// Turns the matches into text, so that a failed comparison prints both lists. "<td>a</td>" gives
// "[0,10 (4,5)]", with end positions exclusive.
std::string describe(const QList<Match>& matches) {
    std::string text;
    for (const Match& m : matches) {
        text += "[" + std::to_string(m.whole.start) + "," + std::to_string(m.whole.end) + " (" +
                std::to_string(m.capture.start) + "," + std::to_string(m.capture.end) + ")]";
    }
    return text;
}

// Random pages from the tokens the patterns care about, including the characters that fold
// to s and k and one outside the BMP.
QString randomPage(std::mt19937& random) {
    // Whole tags make real matches frequent, while the fragments build near misses, such as "<tr"
    // followed by "x".
    static const QStringList tokens = {"<",
                                       ">",
                                       "/",
                                       " ",
                                       "\n",
                                       "x",
                                       "_",
                                       "1",
                                       "'",
                                       "\"",
                                       "=",
                                       "script",
                                       "SCRIPT",
                                       "\u017fcript",
                                       "style",
                                       "STYLE",
                                       "scripts",
                                       "div",
                                       "DIV",
                                       "tr",
                                       "TR",
                                       "td",
                                       "Td",
                                       "class",
                                       "CLASS",
                                       "standard",
                                       "sTandard",
                                       "<tr",
                                       "<td",
                                       "<div",
                                       "<script",
                                       "<style",
                                       "</tr>",
                                       "</td>",
                                       "</div>",
                                       "</script>",
                                       "</style>",
                                       "</SCRIPT>",
                                       "</\u017fcript>",
                                       "class='standard'",
                                       "class=\"standard\"",
                                       "\u212a",
                                       "\u00e9",
                                       "\U0001F600"};
    // Zero tokens is possible, so the empty page is covered too.
    std::uniform_int_distribution<int> length(0, 24);
    // Both bounds are inclusive, hence the size less one.
    std::uniform_int_distribution<qsizetype> token(0, tokens.size() - 1);
    QString page;
    for (int i = length(random); i > 0; --i) page += tokens.at(token(random));
    return page;
}

TEST(HtmlScan, AgreesWithThePatterns) {
    // The fixed seed repeats the same pages on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20240501);
    for (int round = 0; round < 40000; ++round) {
        const QString page = randomPage(random);
        SCOPED_TRACE(page.toStdString());
        // ASSERT stops at the first page that differs, and the trace above prints that page.
        ASSERT_EQ(orv::html::removeScriptsAndStyles(page).toStdString(),
                  referenceRemoved(kHidden, page).toStdString());
        ASSERT_EQ(describe(orv::html::standardHeadings(page)),
                  describe(referenceMatches(kHeading, page)));
        ASSERT_EQ(describe(orv::html::tableRows(page)), describe(referenceMatches(kRow, page)));
        ASSERT_EQ(describe(orv::html::tableCells(page)), describe(referenceMatches(kCell, page)));
        ASSERT_EQ(orv::html::removeTags(page).toStdString(),
                  referenceRemoved(kTag, page).toStdString());
    }
}

TEST(HtmlScan, HandPickedShapes) {
    // Most shapes put a near miss next to a real match. In the third page the script is never
    // closed, so the scan has to go on behind it and still remove the style block, leaving
    // "<script>unclosed".
    const QStringList pages = {
        "<script>a</style></script>b<style x>c</STYLE>",
        "<scriptx>a</script><script\n>b</script>",
        "<script>unclosed<style>closed</style>",
        "<div <div class='standard'>Name</div><div class=\"standard\" id=1>Two</div>",
        "<div class='standard'>a<b>c</b></div><div class='standard' >x</div >",
        "<divclass='standard'>no</div><div x class=standard>no</div>",
        "<tr <tr><td>a</td></tr><tr><tr>b</tr><trx>c</tr>",
        "<tr>a<tr b</tr>c</tr>",
        "<td><td>a</td></td><td >b</TD><tdx>c</td>",
        "a<b<c>d>e<f",
    };
    for (const QString& page : pages) {
        SCOPED_TRACE(page.toStdString());
        // EXPECT lets the remaining scanners and pages run after a mismatch, so one run shows
        // every shape that fails.
        EXPECT_EQ(orv::html::removeScriptsAndStyles(page).toStdString(),
                  referenceRemoved(kHidden, page).toStdString());
        EXPECT_EQ(describe(orv::html::standardHeadings(page)),
                  describe(referenceMatches(kHeading, page)));
        EXPECT_EQ(describe(orv::html::tableRows(page)), describe(referenceMatches(kRow, page)));
        EXPECT_EQ(describe(orv::html::tableCells(page)), describe(referenceMatches(kCell, page)));
        EXPECT_EQ(orv::html::removeTags(page).toStdString(),
                  referenceRemoved(kTag, page).toStdString());
    }
}

}  // namespace
