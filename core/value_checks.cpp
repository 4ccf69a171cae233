/*
 * Implements the checks that decide whether untyped JSON values and texts are acceptable before
 * they are used. The JSON checks test the type first and convert nothing, so a numeric string is
 * not a number and a number is not a text. isReading builds on isIsoTimestamp, and the
 * safe-integer check on the range check. The functions keep no state.
 */
#include "core/value_checks.h"

#include "core/utc_time.h"

#include <cmath>

#include <QDateTime>
#include <QJsonObject>
#include <QString>

namespace orv {

bool isTrimmedText(const QJsonValue& value, qsizetype maximum) {
    if (!value.isString()) return false;
    const QString trimmed = value.toString().trimmed();
    return !trimmed.isEmpty() && trimmed.size() <= maximum;
}

bool isPlainText(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.category() == QChar::Other_Control) return false;
        if (c.isHighSurrogate()) {
            if (i + 1 >= text.size() || !text[i + 1].isLowSurrogate()) return false;
            // Steps over the low half just checked; otherwise the next round would refuse it as
            // unpaired.
            ++i;
        } else if (c.isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

// Removal cannot create a new pair: for a high half, a control character and a low half, the high
// half is dropped because its neighbour is no low half, and the other two are dropped in turn.
QString withoutControls(const QString& text) {
    QString plain;
    plain.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.category() == QChar::Other_Control || c.isLowSurrogate()) continue;
        if (c.isHighSurrogate()) {
            if (i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
                plain.append(c);
                plain.append(text[++i]);
            }
            // An unpaired high half is dropped alone; the character after it is judged in the next
            // round.
            continue;
        }
        plain.append(c);
    }
    return plain;
}

bool isWholeNumberInRange(const QJsonValue& value, double minimum, double maximum) {
    if (!value.isDouble()) return false;
    const double number = value.toDouble();
    return std::isfinite(number) && std::trunc(number) == number && number >= minimum &&
           number <= maximum;
}

bool isIsoTimestamp(const QJsonValue& value) {
    return value.isString() && parseUtcText(value.toString()).isValid();
}

bool isSecretText(const QJsonValue& value, qsizetype minimum) {
    if (!value.isString()) return false;
    const qsizetype size = value.toString().size();
    return size >= minimum && size <= 255;
}

bool isReading(const QJsonValue& value) {
    if (!value.isObject()) return false;
    const QJsonObject reading = value.toObject();
    const QJsonValue availability = reading.value(QLatin1String("availability"));
    // An absent member is undefined and equals none of the three words, so it is refused here as
    // well.
    if (availability != QJsonValue(QLatin1String("available")) &&
        availability != QJsonValue(QLatin1String("failed")) &&
        availability != QJsonValue(QLatin1String("unsupported"))) {
        return false;
    }
    if (!reading.contains(QLatin1String("value"))) return false;
    const QJsonValue observedAt = reading.value(QLatin1String("observedAt"));
    return observedAt.isUndefined() || observedAt.isNull() || isIsoTimestamp(observedAt);
}

bool isNonNegativeSafeInteger(const QJsonValue& value) {
    return isWholeNumberInRange(value, 0, kMaxSafeInteger);
}

}  // namespace orv
