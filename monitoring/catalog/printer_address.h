#pragma once

#include <QString>

#include "core/headers/result.h"

namespace orv {

// A printer address typed by a user as the host it names: trimmed, lower case, and in canonical
// form when it is an IP address.
[[nodiscard]] Result<QString> normalizePrinterAddress(const QString& text);

}  // namespace orv
