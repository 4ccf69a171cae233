#include "cloud/sync_impl.h"

namespace orv {

// No update side reports its status yet: without a provider no report is ever due.
void Sync::reportUpdateStatus(bool) {}

}  // namespace orv
