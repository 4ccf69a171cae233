#pragma once

#include <memory>

#include "service/service_parts.h"

namespace orv {

// The cloud side of a collector that has never joined a cloud: the shipped printer-support
// catalogue, no registration (never busy, no credential, no session, no bindings, nothing
// forwarded, monitoring not cloud-managed) and a sync with nothing to schedule.
std::unique_ptr<SupportPart> makeLocalSupport();
std::unique_ptr<RegistrationPart> makeUnregistered();
std::unique_ptr<SyncPart> makeIdleSync();

}  // namespace orv
