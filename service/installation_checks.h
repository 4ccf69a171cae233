#pragma once

#include <optional>

#include <QJsonObject>
#include <QString>

#include "updates/installation/installer_config.h"

namespace orv {

// What the start-up checks of an installed collector leave for the rest of the run.
struct InstalledState {
    std::optional<updates::InstallerConfig> config;  // empty without an installation record
    QJsonObject installedBuild;
    QString installedChannel;
};

// Without an installation record nothing is checked. With one, the record must describe this
// data directory and this executable, the update state must allow a normal start and the
// recorded build must be the running one. Throws the Error that ends start-up; writes nothing.
InstalledState checkInstallation(const QString& dataDirectory);

}  // namespace orv
