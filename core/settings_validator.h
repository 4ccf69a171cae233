#pragma once

#include <QJsonObject>

#include "core/headers/result.h"

namespace orv {

// The collector settings (orv::CollectorSettings) reduced to their known keys, with no defaults
// supplied; "invalid-input" "Invalid settings or credentials" otherwise.
[[nodiscard]] Result<QJsonObject> normalizeSettings(const QJsonObject& settings);

}  // namespace orv
