#pragma once

#include <array>
#include <string>
#include <vector>

namespace orv {

// The launcher's exit code for every failure of its own.
inline constexpr int kLauncherFailure = 2;

// For each of the child's descriptors 0-2: the launcher's own (true) or /dev/null (false).
using InheritedStreams = std::array<bool, 3>;

// Starts arguments[0] with exactly that argument vector (no shell), the launcher's environment and
// current directory and no descriptor beyond 0-2, and waits for it without a limit. Answers its
// exit code; kLauncherFailure when it could not start or ended otherwise than by exiting.
int runToCompletion(const std::vector<std::string>& arguments, const InheritedStreams& inherited);

}  // namespace orv
