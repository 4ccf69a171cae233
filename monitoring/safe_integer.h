#pragma once

#include <QJsonValue>

namespace orv {

// 2^53 - 1: the largest count that survives the double representation exactly.
inline constexpr double kMaxSafeInteger = 9007199254740991.0;

// A finite JSON number that is integral and lies between 0 and 2^53 - 1.
bool isNonNegativeSafeInteger(const QJsonValue& value);

}  // namespace orv
