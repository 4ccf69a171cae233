#pragma once

#include <string>
#include <vector>

namespace orv {

// Whether the arguments ask for the collector's settings mode: "--version", "--help" or one that
// begins with "--smoke-"; all else opens the settings through "--open".
bool wantsSettingsMode(const std::vector<std::string>& arguments);

// Runs the collector of that directory with "--settings" or "--open" and the arguments, each
// whole, and answers its exit code (2 when it could not start or did not exit). In settings mode
// it writes to the launcher's own standard streams; otherwise all three are /dev/null.
int runCollector(const std::string& directory, const std::vector<std::string>& arguments);

}  // namespace orv
