#pragma once

#include <QJsonObject>
#include <QString>

#include "update-bootstrap/updater_bootstrap.h"

namespace orv::updates {

// Installs the validated updater: the runtime of sourceDirectory copied and checked in a private
// pending directory beside the updater directory, installation.json and (agent version "1.1.0")
// helper-runtime.json written, everything flushed, and the pending directory renamed into place.
// `ownBuild` is this program's build record. Throws.
void installUpdaterRuntime(const InstallerConfig& config, const BootstrapConfig& input,
                           const QString& sourceDirectory, BootstrapPlatform& platform,
                           const QJsonObject& ownBuild);

}  // namespace orv::updates
