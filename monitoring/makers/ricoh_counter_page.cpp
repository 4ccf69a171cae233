/*
 * Reads page counts from the HTML of a counter page. The page is stripped of scripts and styles,
 * cut into named sections at its standard headings, and each needed count is then looked up by
 * section and row label. The counts are summed into color and mono, with fax pages counted as
 * mono, and must agree with the page's own total. Any missing, repeated or malformed piece yields
 * the unsupported-layout error instead of a partial result.
 */
#include <QStringList>

#include "core/value_checks.h"
#include "monitoring/makers/html_scan.h"
#include "monitoring/makers/vendor_counters.h"

namespace orv {

namespace {

// Limit on the page's UTF-8 size, checked before any scanning.
constexpr qsizetype kMaxPageBytes = 524288;

Error unsupportedLayout() {
    return {QStringLiteral("unsupported-layout"),
            QStringLiteral("Unsupported printer counter response")};
}

// The match positions count from the start of the text that was scanned, so the same text must be
// passed here. The result points into that text and must not outlive it.
QStringView capturedText(QStringView text, const html::Match& match) {
    return text.sliced(match.capture.start, match.capture.end - match.capture.start);
}

// A count cell: decimal digits only (no sign, no separators), within 2^53 - 1.
bool isDecimalCount(const QString& text, qint64& value) {
    if (text.isEmpty()) return false;
    // The digits are checked by hand because toLongLong also accepts a sign and surrounding
    // whitespace. A digit string too long for 64 bits is then caught by ok.
    for (QChar c : text) {
        if (c < u'0' || c > u'9') return false;
    }
    bool ok = false;
    value = text.toLongLong(&ok);
    return ok && value <= kMaxSafeInteger;
}

struct Heading {
    qsizetype start;
    qsizetype end;
    QString name;
};

}  // namespace

QString htmlCellText(const QString& html) {
    QString text = html::removeTags(html);
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    text.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    return text.trimmed();
}

std::optional<qint64> ricohCounterValue(const RicohSections& sections, const QString& section,
                                        const QString& label) {
    const auto found = sections.constFind(section);
    if (found == sections.cend()) return std::nullopt;

    std::optional<qint64> result;
    int counted = 0;
    const QStringView content(*found);
    for (const html::Match& rowMatch : html::tableRows(content)) {
        const QStringView row = capturedText(content, rowMatch);
        QStringList cells;
        for (const html::Match& cell : html::tableCells(row))
            cells.append(htmlCellText(capturedText(row, cell).toString()));
        // A counter row has the label in its second cell, a lone colon in the third and the count
        // in the fourth; the first cell is ignored. Other rows are skipped.
        if (cells.size() < 4 || cells.at(1) != label || cells.at(2) != u":") continue;
        qint64 value = 0;
        // A bad count in a row with the right label fails the lookup at once, even if another such
        // row is well formed.
        if (!isDecimalCount(cells.at(3), value)) return std::nullopt;
        result = value;
        ++counted;
    }
    if (counted != 1) return std::nullopt;
    return result;
}

Result<QJsonObject> parseRicohCounterPage(const QString& html) {
    if (html.toUtf8().size() > kMaxPageBytes) return unsupportedLayout();
    // Scripts and styles go first so that markup quoted inside them cannot be taken for headings
    // or rows. All later positions refer to this stripped page.
    const QString page = html::removeScriptsAndStyles(html);

    QList<Heading> headings;
    for (const html::Match& match : html::standardHeadings(page)) {
        headings.append({match.whole.start, match.whole.end,
                         htmlCellText(capturedText(page, match).toString())});
    }
    RicohSections sections;
    for (qsizetype i = 0; i < headings.size(); ++i) {
        const Heading& heading = headings.at(i);
        if (sections.contains(heading.name)) return unsupportedLayout();
        // A section runs from the end of its heading to the start of the next one, or to the end
        // of the page for the last.
        const qsizetype next = i + 1 < headings.size() ? headings.at(i + 1).start : page.size();
        sections.insert(heading.name, page.mid(heading.end, next - heading.end));
    }

    QString totalLabel = QStringLiteral("Total Counter");
    if (!sections.contains(QStringLiteral("Total")) && !headings.isEmpty() &&
        headings.first().name == u"Copier") {
        // Pages without a total heading carry the total above the copier section.
        sections.insert(QStringLiteral("Total"), page.left(headings.first().start));
        totalLabel = QStringLiteral("Total");
    }

    // The label must suit the layout found above: "Total Counter" under a real heading, plain
    // "Total" in the text before the copier section.
    const auto total = ricohCounterValue(sections, QStringLiteral("Total"), totalLabel);
    if (!total) return unsupportedLayout();
    qint64 color = 0;
    qint64 mono = 0;
    for (const char* section : {"Copier", "Printer"}) {
        for (const char* label : {"Full Color", "Single Color", "Two-color", "Black & White"}) {
            const auto value =
                ricohCounterValue(sections, QLatin1String(section), QLatin1String(label));
            // All eight copier and printer rows are required; an absent row is not read as zero.
            if (!value) return unsupportedLayout();
            (qstrcmp(label, "Black & White") == 0 ? mono : color) += *value;
        }
    }
    const auto fax =
        ricohCounterValue(sections, QStringLiteral("Fax"), QStringLiteral("Black & White"));
    if (!fax) return unsupportedLayout();
    // With color 30, copier and printer mono 60 and fax 10, the total must be 100, and mono is
    // returned as 70. Nine values below 2^53 cannot overflow qint64, and equality with the total
    // keeps the sums exact as doubles.
    if (color + mono + *fax != *total) return unsupportedLayout();
    return QJsonObject{{"color", static_cast<double>(color)},
                       {"mono", static_cast<double>(mono + *fax)},
                       {"total", static_cast<double>(*total)}};
}

}  // namespace orv
