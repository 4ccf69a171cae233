#pragma once

#include <functional>

namespace orv::test {

// Runs the event loop until the condition holds or the time is up; answers the condition.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000);

}  // namespace orv::test
