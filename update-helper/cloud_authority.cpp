#include "update-helper/cloud_follow_guard.h"

namespace orv::updates {

void requireCloudAuthority(bool held) {
    if (!held) throwError("cloud-target-unavailable", "Current Cloud authority unavailable");
}

}  // namespace orv::updates
