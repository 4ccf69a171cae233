#include "cloud/sync_impl.h"

namespace orv {

// No update target is taken from check-in answers yet, so there is nothing to withdraw, deliver
// or guard against a clock that went back.
void Sync::Impl::withdrawUpdateTarget() {}

void Sync::Impl::deliverUpdateTarget() {}

bool Sync::Impl::checkClock() { return false; }

}  // namespace orv
