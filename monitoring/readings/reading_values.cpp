/*
 * Converts raw SNMP readings held as JSON into checked numbers, bounded text and table rows.
 * Unusable input shows as an empty optional or empty text, and tableRows skips keys it cannot
 * place, so decoders can work without error paths of their own.
 */
#include "monitoring/readings/reading_values.h"

#include <QByteArray>
#include <cmath>

namespace orv {

namespace {

constexpr qsizetype kMaxReadingText = 4096;

bool isRemovedControl(QChar c) {
    const char16_t u = c.unicode();
    return u <= 0x08 || (u >= 0x0b && u <= 0x1f) || u == 0x7f;
}

// Only ASCII digits pass; toInt alone would also accept a sign.
bool isDecimal(const QString& text) {
    if (text.isEmpty()) return false;
    for (QChar c : text) {
        if (c < u'0' || c > u'9') return false;
    }
    return true;
}

}  // namespace

bool isFiniteNumber(const QJsonValue& value) {
    return value.isDouble() && std::isfinite(value.toDouble());
}

// 2.5 and 1e300 give nothing, 7.0 gives 7.
std::optional<qint64> integralValue(const QJsonValue& value) {
    if (!isFiniteNumber(value)) return std::nullopt;
    const double number = value.toDouble();
    // The bounds keep the conversion defined; 2^63 itself is out of range.
    if (std::trunc(number) != number || number < -9223372036854775808.0 ||
        number >= 9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<qint64>(number);
}

// Sixteen significant digits write 0.1 as "0.1" and 42.0 as "42"; seventeen would show
// 0.10000000000000001.
QString numberText(double number) { return QString::asprintf("%.16g", number); }

QString readingText(const QJsonValue& value) {
    QString text;
    if (value.isString()) {
        text = value.toString();
    } else if (value.isObject() && value.toObject().value("octets").isString()) {
        // Lenient decoding: characters outside the alphabet are skipped.
        text = QString::fromUtf8(
            QByteArray::fromBase64(value.toObject().value("octets").toString().toLatin1()));
    } else if (value.isDouble()) {
        text = numberText(value.toDouble());
    }
    // Controls go first, so the length limit counts only characters that are kept.
    text.removeIf(isRemovedControl);
    if (text.size() > kMaxReadingText) text.truncate(kMaxReadingText);
    return text;
}

QStringList sortedKeys(const QJsonObject& values) {
    QStringList keys = values.keys();
    keys.sort(Qt::CaseSensitive);
    return keys;
}

// Below the entry OID a key reads column, then index: "8.1.5" is column 8 of row "1.5". The map
// gathers the columns of a row whatever order the keys come in, and sorts the rows by index text.
QList<TableRow> tableRows(const QJsonObject& values, const QString& entryOid) {
    // The closing dot keeps entry 1.3.1 from also matching 1.3.10.
    const QString prefix = entryOid + QLatin1Char('.');
    QMap<QString, QMap<int, QJsonValue>> rows;
    for (auto it = values.begin(); it != values.end(); ++it) {
        const QString& key = it.key();
        if (!key.startsWith(prefix)) continue;
        QStringList parts = key.mid(prefix.size()).split(QLatin1Char('.'));
        if (parts.size() < 2 || !isDecimal(parts.first())) continue;
        bool ok = false;
        const int column = parts.first().toInt(&ok);
        if (!ok) continue;
        parts.removeFirst();
        rows[parts.join(QLatin1Char('.'))].insert(column, it.value());
    }
    QList<TableRow> result;
    result.reserve(rows.size());
    for (auto it = rows.begin(); it != rows.end(); ++it) result.append({it.key(), it.value()});
    return result;
}

}  // namespace orv
