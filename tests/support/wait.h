#pragma once

#include <functional>

namespace orv::test {

// Runs the event loop until the condition holds or the time is up; answers the condition. The
// default is far above what anything a test waits for takes, even on a busy machine.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30000);

// Delivers the events already posted and those they post in turn, also zero-time timers, without
// waiting for anything: afterwards whatever the event loop would do next without time passing has
// been done.
void drainEvents();

}  // namespace orv::test
