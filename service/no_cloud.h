#pragma once

#include <memory>

#include "seams/cloud_parts.h"

namespace orv {

// The cloud side of a collector that has not enrolled: cloud printer support (under a grant), the
// registration manager (sign-in, customers and printer queries; nothing forwarded, monitoring not
// cloud-managed) and the cloud sync, which contacts the cloud once a registration exists.
std::unique_ptr<CloudParts> makeUnjoinedCloud();

}  // namespace orv
