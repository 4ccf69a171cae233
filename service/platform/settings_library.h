#pragma once

#include <QString>

namespace orv {

// The settings library's exported entry point, orvSettingsMain (C linkage).
using SettingsMain = int (*)(int argc, char** argv);

// The settings library's file name beside the program.
inline constexpr char kSettingsLibraryName[] = "liborv-settings-ui.so";

// Loads <program directory>/liborv-settings-ui.so by that absolute path only (never through the
// loader's search path), once it proved to be a regular file (not a link) owned by us or root and
// writable by nobody else, and resolves its entry point. Null when any of that fails. The library
// stays loaded for the life of the process.
SettingsMain loadSettingsLibrary(const QString& programPath);

}  // namespace orv
