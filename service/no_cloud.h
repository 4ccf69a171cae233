#pragma once

#include <memory>

#include "service/seams/cloud_parts.h"

namespace orv {

// The cloud side of a collector that has never joined a cloud: the shipped printer-support
// catalogue, no registration (never busy, no credential, no session, no bindings, nothing
// forwarded, monitoring not cloud-managed) and a sync with nothing to schedule.
std::unique_ptr<CloudParts> makeUnjoinedCloud();

}  // namespace orv
