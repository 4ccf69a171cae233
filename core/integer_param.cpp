/*
 * Reads an optional integer parameter, refusing bad input by exception.
 */
#include "core/integer_param.h"

#include "core/headers/error.h"
#include "core/value_checks.h"

namespace orv {

std::int64_t readIntegerParam(const QJsonValue& value, std::int64_t fallback,
                              std::int64_t maximum) {
    // Only an absent member takes the fallback; a JSON null goes on to the check.
    if (value.isUndefined()) return fallback;
    if (!isWholeNumberInRange(value, 0, static_cast<double>(maximum))) {
        throwError("invalid-input", "Invalid page or generation");
    }
    return static_cast<std::int64_t>(value.toDouble());
}

}  // namespace orv
