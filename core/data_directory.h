#pragma once

#include <QString>

namespace orv {

// The application name both programs run under, and the data folder's name when none is given.
inline constexpr char kApplicationName[] = "ORV Harborlamp Native";

// The value of --data-dir, else ORV_DATA_DIR, else "ORV Harborlamp Native" under the per-user
// generic data location; made absolute, neither checked nor created. The collector and the settings
// window resolve it alike, so that both find the same directory.
QString resolveDataDirectory(const QString& option);

}  // namespace orv
