#pragma once

#include <cstdint>

#include <QJsonValue>
#include <QString>

namespace orv {

// 2^53 - 1: the largest integer a JSON number (a double) holds exactly.
inline constexpr std::int64_t kMaxSafeInteger = 9'007'199'254'740'991;

// A string whose trimmed form is not empty and holds at most `maximum` UTF-16 code units.
bool isTrimmedText(const QJsonValue& value, qsizetype maximum);

// No control character (C0, DEL, C1) and no half of a surrogate pair.
bool isPlainText(const QString& text);

// The text without the characters isPlainText refuses.
QString withoutControls(const QString& text);

// A finite number without fractional part within [minimum, maximum]; numeric strings are refused.
bool isWholeNumberInRange(const QJsonValue& value, double minimum, double maximum);

// A string that Qt's ISO 8601 parser (with optional milliseconds) reads as a valid date-time.
bool isIsoTimestamp(const QJsonValue& value);

// A string of `minimum` to 255 UTF-16 code units, kept as typed.
bool isSecretText(const QJsonValue& value, qsizetype minimum);

// A reading: {"availability": "available"|"failed"|"unsupported", "value": any, "observedAt":
// absent, null or a timestamp}.
bool isReading(const QJsonValue& value);

// A count that survives the double representation exactly.
bool isNonNegativeSafeInteger(const QJsonValue& value);

}  // namespace orv
