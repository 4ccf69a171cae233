#pragma once

#include <memory>

#include "seams/cloud_parts.h"

namespace orv {

// The collector's connection to the cloud service, joined or not: cloud printer support (under a
// grant), the registration manager (sign-in, customers, printer queries, enrolment and recovery)
// and the cloud sync, which contacts the cloud once a registration exists.
std::unique_ptr<CloudParts> makeCloudConnection();

}  // namespace orv
