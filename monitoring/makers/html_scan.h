#pragma once

#include <QList>
#include <QString>
#include <QStringView>

// Linear scanners for the few HTML patterns of a printer's counter page. Each gives exactly
// the matches of the Perl-compatible pattern named beside it (case-insensitive, "." matching
// line breaks, left-to-right global matching), but never backtracks: a page of unclosed
// tags costs time proportional to its length.
namespace orv::html {

// Half-open range of UTF-16 positions.
struct Span {
    qsizetype start = 0;
    qsizetype end = 0;

    bool operator==(const Span&) const = default;
};

struct Match {
    Span whole;
    Span capture;

    bool operator==(const Match&) const = default;
};

// The text without the matches of <(script|style)\b[^>]*>.*?</\1>
QString removeScriptsAndStyles(QStringView text);

// Matches of <div\b[^>]*class=["']standard["'][^>]*>([^<]*)</div>
QList<Match> standardHeadings(QStringView text);

// Matches of <tr\b[^>]*>((?:(?!<tr\b).)*?)</tr>
QList<Match> tableRows(QStringView text);

// Matches of <td\b[^>]*>(.*?)</td>
QList<Match> tableCells(QStringView text);

// The text without the matches of <[^>]*>
QString removeTags(QStringView text);

}  // namespace orv::html
