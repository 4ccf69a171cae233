#pragma once

#include <QJsonObject>

#include "core/headers/result.h"
#include "update-helper/installer.h"
#include "updates/installation/installer_config.h"
#include "updates/metadata/catalog.h"
#include "updates/metadata/trust.h"

namespace orv::updates {

// The cloud's present authority for one cloud-directed operation, asked at apply time: never
// throws. Answers exactly {"target", "catalogEnvelope", "catalogAcceptedAtMs"}: the target the
// cloud names now under the operation's registration, and the channel's signed catalogue as the
// update server serves it now, verified under the trust and anti-replay state given.
using CloudFollowGuard = Installer::Guard;

// A guard over the configuration's profile: its registration, its credential store (read only,
// through the collector's own backend) and a cloud client that never speaks plain HTTP. Holds
// nothing between calls; each call waits for its two requests in local event loops.
CloudFollowGuard makeCloudFollowGuard(const InstallerConfig& config);

// Throws "cloud-target-unavailable" / "Current Cloud authority unavailable" unless held.
void requireCloudAuthority(bool held);

}  // namespace orv::updates
