#pragma once

#include <optional>

#include <QString>

namespace orv {

// The stored time form (UTC ISO 8601 with milliseconds) of `now` minus `ageMs`; empty when `now`
// is not a date and time (Qt alone would also take a bare date).
std::optional<QString> retentionCutoff(const QString& now, qint64 ageMs);

}  // namespace orv
