#pragma once

#include <QJsonObject>

#include "core/headers/result.h"

namespace orv {

// The last check of a polling result before it is stored: the snapshot itself, unchanged, or the
// first failure as "invalid-input" "Invalid <label>".
[[nodiscard]] Result<QJsonObject> validateSnapshot(const QJsonObject& snapshot);

}  // namespace orv
