/*
 * Turns the raw serial-number stream of one poll into a snapshot section. The stream's own flags
 * are settled first; then matching values are decoded to text, cleaned and gathered in a set. The
 * section is available only when exactly one distinct serial remains. No usable value gives
 * "unsupported", while undecodable or conflicting values give "failed".
 */
#include <QByteArray>
#include <QSet>

#include "monitoring/readings/compiled_pattern.h"
#include "monitoring/readings/reading_sections.h"
#include "monitoring/readings/reading_values.h"
#include "monitoring/readings/snapshot_section.h"

namespace orv {

namespace {

constexpr qsizetype kMaxSerialBytes = 255;

// The last part must be a positive index without a leading zero, so a key ending in ".17.1"
// matches and one ending in ".17.0" does not.
const QRegularExpression& serialKeyPattern() {
    static const QRegularExpression pattern =
        compiledPattern("^1\\.3\\.6\\.1\\.2\\.1\\.43\\.5\\.1\\.1\\.17\\.[1-9]\\d*$");
    return pattern;
}

const QRegularExpression& unusableCharacter() {
    static const QRegularExpression pattern = compiledPattern("[\\x00-\\x1f\\x7f\\x{fffd}]");
    return pattern;
}

bool isPlaceholder(const QString& text) {
    const QString lower = text.toLower();
    return lower == u"unknown" || lower == u"n/a" || lower == u"not available" ||
           lower == u"none" || lower == u"-";
}

}  // namespace

QJsonObject decodeSerial(const QJsonObject& stream, const QString& observedAt) {
    if (stream.value("unsupported").toBool(false)) return unavailableSection("unsupported");
    if (!stream.value("complete").toBool(false)) return unavailableSection("failed");

    const QJsonObject values = stream.value("values").toObject();
    QSet<QString> serials;
    QString first;
    for (const QString& key : sortedKeys(values)) {
        if (!serialKeyPattern().match(key).hasMatch()) continue;
        const QJsonValue value = values.value(key);
        QString text;
        if (value.isString()) {
            text = value.toString();
        } else if (value.isObject() && value.toObject().value("octets").isString()) {
            // The abort option makes a stray character fail the decoding instead of being skipped,
            // which would yield a wrong serial.
            const auto decoded = QByteArray::fromBase64Encoding(
                value.toObject().value("octets").toString().toLatin1(),
                QByteArray::AbortOnBase64DecodingErrors);
            if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
                return unavailableSection("failed");
            text = QString::fromUtf8(decoded.decoded);
        } else {
            return unavailableSection("failed");
        }
        // Counted in UTF-8 bytes and before trailing NULs are cut, so padding uses up the limit
        // too.
        if (text.toUtf8().size() > kMaxSerialBytes) return unavailableSection("failed");
        while (text.endsWith(QChar(u'\0'))) text.chop(1);
        // Runs before trimming, so even a trailing line break fails the section. U+FFFD shows that
        // the octets were not valid UTF-8.
        if (unusableCharacter().match(text).hasMatch()) return unavailableSection("failed");
        text = text.trimmed();
        if (text.isEmpty() || isPlaceholder(text)) continue;
        if (serials.isEmpty()) first = text;
        // A set lets the same serial under two indexes count once.
        serials.insert(text);
    }
    if (serials.isEmpty()) return unavailableSection("unsupported");
    if (serials.size() > 1) return unavailableSection("failed");
    return availableSection(first, observedAt);
}

}  // namespace orv
