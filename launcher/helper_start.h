#pragma once

#include <string>

namespace orv {

enum class HelperMode { Launch, Recover };

// Runs the update helper in that mode on /dev/null and answers its exit code (2 when it could not
// start or did not exit).
int runUpdateHelper(const std::string& helper, HelperMode mode);

}  // namespace orv
