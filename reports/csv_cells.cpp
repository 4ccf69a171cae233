#include "reports/csv_cells.h"

#include <algorithm>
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

void appendQuoted(QByteArray& line, QString text) {
    if (startsLikeFormula(text)) text.prepend(u'\'');
    text.replace(u'"', QStringLiteral("\"\""));
    line += '"';
    line += text.toUtf8();
    line += '"';
}

bool isAscii(QByteArrayView bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
}

// startsLikeFormula for ASCII text, where QChar::isSpace is the tab to carriage return and space.
bool asciiStartsLikeFormula(QByteArrayView text) {
    if (text.isEmpty()) return false;
    const char first = text.front();
    if (first == '\t' || first == '\r' || first == '\n') return true;
    for (const char character : text) {
        if (character == ' ' || (character >= '\t' && character <= '\r')) continue;
        return character == '=' || character == '+' || character == '@' || character == '-';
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

void appendCsvCell(QByteArray& line, QByteArrayView utf8) {
    // Anything but ASCII takes the decoding path, so that invalid UTF-8 and Unicode spaces come
    // out as csvLine writes them.
    if (!isAscii(utf8)) {
        appendQuoted(line, QString::fromUtf8(utf8));
        return;
    }
    line += '"';
    if (asciiStartsLikeFormula(utf8)) line += '\'';
    if (!utf8.contains('"')) {
        line += utf8;
    } else {
        for (const char character : utf8) {
            if (character == '"') line += '"';
            line += character;
        }
    }
    line += '"';
}

}  // namespace orv
