#pragma once

#include <cstdint>

#include <QJsonValue>

#include "core/value_checks.h"

namespace orv {

// An integer parameter of a local method: the fallback when the member is missing, otherwise a
// finite, whole, non-negative JSON number not above `maximum` (usually kMaxSafeInteger); anything
// else throws "invalid-input" "Invalid page or generation".
std::int64_t readIntegerParam(const QJsonValue& value, std::int64_t fallback, std::int64_t maximum);

}  // namespace orv
