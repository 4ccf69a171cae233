#include "monitoring/makers/html_scan.h"

#include <limits>

namespace orv::html {

namespace {

// Case-insensitive equality with an ASCII pattern character, as the pattern engine folds case
// in UTF mode: besides the two ASCII cases, U+017F folds to s and U+212A to k.
bool sameCharacter(QChar c, char pattern) {
    const char16_t u = c.unicode();
    if (u == static_cast<char16_t>(pattern)) return true;
    if (pattern < 'a' || pattern > 'z') return false;
    return u == static_cast<char16_t>(pattern - 'a' + 'A') || (pattern == 's' && u == 0x017f) ||
           (pattern == 'k' && u == 0x212a);
}

bool matchesAt(QStringView text, qsizetype pos, const char* literal) {
    for (qsizetype i = 0; literal[i] != '\0'; ++i) {
        if (pos + i >= text.size() || !sameCharacter(text[pos + i], literal[i])) return false;
    }
    return true;
}

// \b after a word character: without Unicode properties, word characters are ASCII only.
bool wordEndsAt(QStringView text, qsizetype pos) {
    if (pos >= text.size()) return true;
    const char16_t u = text[pos].unicode();
    return !((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
             u == '_');
}

bool isQuote(QStringView text, qsizetype pos) {
    return pos < text.size() && (text[pos] == u'"' || text[pos] == u'\'');
}

// First position at or after a given one where `found` holds, or -1. It remembers its last
// answer, so a run of rising queries looks at each position once.
template <typename Predicate>
class ForwardSearch {
public:
    ForwardSearch(QStringView text, Predicate found) : text_(text), found_(found) {}

    qsizetype from(qsizetype pos) {
        if (pos >= searchedFrom_ && (result_ < 0 || pos <= result_)) return result_;
        searchedFrom_ = pos;
        result_ = -1;
        for (qsizetype i = pos; i < text_.size(); ++i) {
            if (found_(i)) {
                result_ = i;
                break;
            }
        }
        return result_;
    }

private:
    QStringView text_;
    Predicate found_;
    qsizetype searchedFrom_ = std::numeric_limits<qsizetype>::max();
    qsizetype result_ = -1;
};

template <typename Predicate>
ForwardSearch<Predicate> searchFor(QStringView text, Predicate found) {
    return ForwardSearch<Predicate>(text, found);
}

auto characterSearch(QStringView text, char16_t c) {
    return searchFor(text, [text, c](qsizetype i) { return text[i] == c; });
}

// Every literal searched for starts with "<", which has no other case.
auto literalSearch(QStringView text, const char* literal) {
    return searchFor(text, [text, literal](qsizetype i) {
        return text[i] == u'<' && matchesAt(text, i, literal);
    });
}

// Matches of <name\b[^>]*>(.*?)</name>, where `admits` may still refuse the found range.
template <typename Admits>
QList<Match> elementsNamed(QStringView text, const char* open, const char* close, Admits admits) {
    const qsizetype openLength = qstrlen(open);
    const qsizetype closeLength = qstrlen(close);
    auto tagEnd = characterSearch(text, u'>');
    auto closing = literalSearch(text, close);
    QList<Match> matches;
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype p = text.indexOf(u'<', i);
        if (p < 0) break;
        i = p + 1;
        if (!matchesAt(text, p, open) || !wordEndsAt(text, p + openLength)) continue;
        const qsizetype g = tagEnd.from(p + openLength);
        if (g < 0) continue;
        const qsizetype e = closing.from(g + 1);
        if (e < 0 || !admits(g + 1, e)) continue;
        matches.append(Match{{p, e + closeLength}, {g + 1, e}});
        i = e + closeLength;
    }
    return matches;
}

}  // namespace

QString removeScriptsAndStyles(QStringView text) {
    auto tagEnd = characterSearch(text, u'>');
    auto scriptEnd = literalSearch(text, "</script>");
    auto styleEnd = literalSearch(text, "</style>");
    QString kept;
    qsizetype copied = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype p = text.indexOf(u'<', i);
        if (p < 0) break;
        i = p + 1;
        // "script" and "style" differ in their second letter, so at most one applies.
        qsizetype nameLength = 0;
        qsizetype e = -1;
        if (matchesAt(text, p + 1, "script") && wordEndsAt(text, p + 7)) {
            nameLength = 6;
            const qsizetype g = tagEnd.from(p + 7);
            if (g >= 0) e = scriptEnd.from(g + 1);
        } else if (matchesAt(text, p + 1, "style") && wordEndsAt(text, p + 6)) {
            nameLength = 5;
            const qsizetype g = tagEnd.from(p + 6);
            if (g >= 0) e = styleEnd.from(g + 1);
        }
        if (e < 0) continue;
        kept += text.mid(copied, p - copied);
        copied = e + nameLength + 3;
        i = copied;
    }
    kept += text.mid(copied);
    return kept;
}

QList<Match> standardHeadings(QStringView text) {
    constexpr qsizetype kClassLength = 16;  // class="standard"
    const auto classAt = [text](qsizetype s) {
        return matchesAt(text, s, "class=") && isQuote(text, s + 6) &&
               matchesAt(text, s + 7, "standard") && isQuote(text, s + 15);
    };
    auto tagEnd = characterSearch(text, u'>');
    auto nextTag = characterSearch(text, u'<');
    // Every candidate sharing one tag end looks at the same attribute run, so the last class
    // attribute in it is found once.
    qsizetype runEnd = -1;
    qsizetype lastClass = -1;
    QList<Match> matches;
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype p = text.indexOf(u'<', i);
        if (p < 0) break;
        i = p + 1;
        if (!matchesAt(text, p, "<div") || !wordEndsAt(text, p + 4)) continue;
        const qsizetype g = tagEnd.from(p + 4);
        if (g < 0) continue;
        if (g != runEnd) {
            runEnd = g;
            lastClass = -1;
            for (qsizetype s = g - kClassLength; s >= p + 4; --s) {
                if (classAt(s)) {
                    lastClass = s;
                    break;
                }
            }
        }
        if (lastClass < p + 4) continue;
        const qsizetype l = nextTag.from(g + 1);
        if (l < 0 || !matchesAt(text, l, "</div>")) continue;
        matches.append(Match{{p, l + 6}, {g + 1, l}});
        i = l + 6;
    }
    return matches;
}

QList<Match> tableRows(QStringView text) {
    auto nextRow = searchFor(text, [text](qsizetype i) {
        return text[i] == u'<' && matchesAt(text, i, "<tr") && wordEndsAt(text, i + 3);
    });
    return elementsNamed(text, "<tr", "</tr>", [&](qsizetype start, qsizetype end) {
        const qsizetype row = nextRow.from(start);
        return row < 0 || row > end;
    });
}

QList<Match> tableCells(QStringView text) {
    return elementsNamed(text, "<td", "</td>", [](qsizetype, qsizetype) { return true; });
}

QString removeTags(QStringView text) {
    QString kept;
    qsizetype copied = 0;
    while (true) {
        const qsizetype p = text.indexOf(u'<', copied);
        if (p < 0) break;
        const qsizetype g = text.indexOf(u'>', p + 1);
        if (g < 0) break;
        kept += text.mid(copied, p - copied);
        copied = g + 1;
    }
    kept += text.mid(copied);
    return kept;
}

}  // namespace orv::html
