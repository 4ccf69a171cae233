#include "reports/csv_cells.h"

#include <cstdio>

namespace orv {
namespace {

// Spreadsheets run a cell as a formula after any kind of leading space, so every Unicode space
// is skipped before looking for the formula's first character, not only the ASCII ones.
bool startsLikeFormula(const QString& text) {
    if (text.isEmpty()) return false;
    const QChar first = text.front();
    if (first == u'\t' || first == u'\r' || first == u'\n') return true;
    for (const QChar character : text) {
        if (character.isSpace()) continue;
        return character == u'=' || character == u'+' || character == u'@' || character == u'-';
    }
    return false;
}

}  // namespace

QString cellText(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::String:
            return value.toString();
        case QJsonValue::Bool:
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        case QJsonValue::Double: {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%.16g", value.toDouble());
            return QString::fromLatin1(buffer);
        }
        default:
            return {};
    }
}

QByteArray csvLine(const QJsonArray& cells) {
    QString line;
    bool first = true;
    for (const QJsonValue& cell : cells) {
        if (!first) line += u',';
        first = false;
        QString text = cellText(cell);
        if (startsLikeFormula(text)) text.prepend(u'\'');
        text.replace(u'"', QStringLiteral("\"\""));
        line += u'"' + text + u'"';
    }
    line += QStringLiteral("\r\n");
    return line.toUtf8();
}

}  // namespace orv
