#pragma once

#include <cstdint>

#include <QJsonValue>

namespace orv {

// An integer parameter of a local method: the fallback when the member is missing, otherwise a
// finite, whole, non-negative JSON number not above `maximum`; anything else throws
// "invalid-input" "Invalid page or generation".
std::int64_t readIntegerParam(const QJsonValue& value, std::int64_t fallback, std::int64_t maximum);

inline constexpr std::int64_t kMaxIntegerParam = 9'007'199'254'740'991;

}  // namespace orv
