#pragma once

#include <string>

// Plain C++ without Qt, so the settings launcher computes the same root as every other program.
namespace orv::updates {

// The root under which the updater and update-state directories live: LOCALAPPDATA when set and
// absolute, else XDG_DATA_HOME when absolute, else $HOME/.local/share with an absolute HOME, else
// empty. Empty means there is no updater; no path is ever formed from it.
std::string updaterRoot();

}  // namespace orv::updates
