/*
 * Tests whether a JSON value is an exact count; strings, fractions, negatives and oversized
 * numbers fail.
 */
#include "monitoring/safe_integer.h"

#include <cmath>

namespace orv {

bool isNonNegativeSafeInteger(const QJsonValue& value) {
    if (!value.isDouble()) return false;
    const double number = value.toDouble();
    return std::isfinite(number) && number >= 0 && number <= kMaxSafeInteger &&
           std::trunc(number) == number;
}

}  // namespace orv
