/*
 * Reads the color, mono and total counts from a printer's HTML counter page. Scripts and styles
 * are stripped, the page is cut into named sections at its heading elements, and labelled table
 * rows are looked up inside each section. The counts are accepted only if they add up to the
 * printed total. Any missing, repeated or unreadable piece rejects the whole page with the same
 * error, so partial counts are not returned.
 */
#include <QRegularExpression>
#include <QStringList>

#include "monitoring/vendor_counters.h"

namespace orv {

namespace {

constexpr qsizetype kMaxPageBytes = 524288;
// The largest integer up to which a double is exact; the counts leave here as JSON doubles.
constexpr qint64 kMaxSafeCount = 9007199254740991;

Error unsupportedLayout() {
    return {QStringLiteral("unsupported-layout"),
            QStringLiteral("Unsupported printer counter response")};
}

// The dot has to match line breaks as well, because rows and cells may span several lines.
QRegularExpression pagePattern(const char* pattern) {
    QRegularExpression expression(
        QString::fromLatin1(pattern),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    expression.optimize();
    return expression;
}

// Accepts plain ASCII digits only, so "1,234", "-5" and an empty cell fail. A number too long for
// qint64 is caught by the conversion flag. The output is meaningful only when the result is true.
bool isDecimalCount(const QString& text, qint64& value) {
    if (text.isEmpty()) return false;
    for (QChar c : text) {
        if (c < u'0' || c > u'9') return false;
    }
    bool ok = false;
    value = text.toLongLong(&ok);
    return ok && value <= kMaxSafeCount;
}

}  // namespace

// Entities are replaced before trimming so that padding made of "&nbsp;" disappears too. "Black
// &amp; White" becomes "Black & White", the form the row labels are compared with.
QString htmlCellText(const QString& html) {
    static const QRegularExpression tag = pagePattern("<[^>]*>");
    QString text = html;
    text.remove(tag);
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    text.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    return text.trimmed();
}

std::optional<qint64> ricohCounterValue(const RicohSections& sections, const QString& section,
                                        const QString& label) {
    // The lookahead forbids another row start inside a match, so with nested tables the innermost
    // row is captured instead of a mix of two.
    static const QRegularExpression rowPattern =
        pagePattern("<tr\\b[^>]*>((?:(?!<tr\\b).)*?)</tr>");
    static const QRegularExpression cellPattern = pagePattern("<td\\b[^>]*>(.*?)</td>");
    const auto found = sections.constFind(section);
    if (found == sections.cend()) return std::nullopt;

    std::optional<qint64> result;
    int counted = 0;
    auto rows = rowPattern.globalMatch(*found);
    while (rows.hasNext()) {
        const QString row = rows.next().captured(1);
        QStringList cells;
        auto cellMatches = cellPattern.globalMatch(row);
        while (cellMatches.hasNext()) cells.append(htmlCellText(cellMatches.next().captured(1)));
        // Expected cells are an ignored first one, the label, a lone colon and the number; other
        // rows are passed over.
        if (cells.size() < 4 || cells.at(1) != label || cells.at(2) != u":") continue;
        qint64 value = 0;
        // Once the label matches, a bad number ends the lookup instead of leaving another row to
        // supply the value.
        if (!isDecimalCount(cells.at(3), value)) return std::nullopt;
        result = value;
        ++counted;
    }
    // Two rows with the same label are ambiguous, so they count as no value.
    if (counted != 1) return std::nullopt;
    return result;
}

Result<QJsonObject> parseRicohCounterPage(const QString& html) {
    // The back-reference makes a script end only at its own closing tag. Removal must come first,
    // or markup quoted in a script could pass for a heading or row.
    static const QRegularExpression hidden = pagePattern("<(script|style)\\b[^>]*>.*?</\\1>");
    static const QRegularExpression heading =
        pagePattern("<div\\b[^>]*class=[\"']standard[\"'][^>]*>([^<]*)</div>");
    if (html.toUtf8().size() > kMaxPageBytes) return unsupportedLayout();

    QString page = html;
    page.remove(hidden);

    struct Heading {
        qsizetype start;
        qsizetype end;
        QString name;
    };
    QList<Heading> headings;
    auto matches = heading.globalMatch(page);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        headings.append(
            {match.capturedStart(), match.capturedEnd(), htmlCellText(match.captured(1))});
    }
    RicohSections sections;
    for (qsizetype i = 0; i < headings.size(); ++i) {
        const Heading& h = headings.at(i);
        if (sections.contains(h.name)) return unsupportedLayout();
        // A section runs from the end of its heading to the start of the next one, or to the end
        // of the page.
        const qsizetype next = i + 1 < headings.size() ? headings.at(i + 1).start : page.size();
        sections.insert(h.name, page.mid(h.end, next - h.end));
    }

    QString totalLabel = QStringLiteral("Total Counter");
    if (!sections.contains(QStringLiteral("Total")) && !headings.isEmpty() &&
        headings.first().name == u"Copier") {
        // Pages without a total heading carry the total above the copier section.
        sections.insert(QStringLiteral("Total"), page.left(headings.first().start));
        totalLabel = QStringLiteral("Total");
    }

    const auto total = ricohCounterValue(sections, QStringLiteral("Total"), totalLabel);
    if (!total) return unsupportedLayout();
    qint64 color = 0;
    qint64 mono = 0;
    for (const char* section : {"Copier", "Printer"}) {
        for (const char* label : {"Full Color", "Single Color", "Two-color", "Black & White"}) {
            const auto value =
                ricohCounterValue(sections, QLatin1String(section), QLatin1String(label));
            if (!value) return unsupportedLayout();
            (QLatin1String(label) == QLatin1String("Black & White") ? mono : color) += *value;
        }
    }
    const auto fax =
        ricohCounterValue(sections, QStringLiteral("Fax"), QStringLiteral("Black & White"));
    if (!fax) return unsupportedLayout();
    // With color 300, mono 500 and fax 20 the total must be 820; the mono count returned is then
    // 520, fax included.
    if (color + mono + *fax != *total) return unsupportedLayout();
    return QJsonObject{{"color", static_cast<double>(color)},
                       {"mono", static_cast<double>(mono + *fax)},
                       {"total", static_cast<double>(*total)}};
}

}  // namespace orv
