#pragma once

#include <string>

namespace orv {

// The updater directory the launcher goes through: its own directory when installation.json is
// there, else "ORVHarborlamp/updater" under the updater root, else empty (no updater).
std::string launcherUpdaterDirectory(const std::string& launcherPath);

// Whether an updater is installed in that directory: it is not empty and holds installation.json.
bool updaterInstalled(const std::string& updaterDirectory);

}  // namespace orv
