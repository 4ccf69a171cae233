#pragma once

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"
#include "updates/installation/bootstrap_platform.h"
#include "updates/installation/installer_config.h"

// The one-time updater bootstrap: the product's installer hands over its protected configuration
// and the installed release artifact; the bootstrap proves the installation is that release and
// then installs the updater runtime and its records in one rename.
namespace orv::updates {

// The installer's protected input: exactly {"installation", "runtime", "schema" 1}.
struct BootstrapConfig {
    QJsonObject installation;  // the future installation.json
    QJsonObject runtime;       // the future "runtime" of helper-runtime.json

    // Throws "bootstrap-required" unless the object has that form.
    static BootstrapConfig read(const QJsonObject& object);
};

// <updater root>/ORVHarborlamp/updater; empty when there is no updater root.
QString defaultUpdaterDirectory();

// {"status": "configured" or "already-configured", "reporting": "lazy-os-protected"}.
Result<QJsonObject> runUpdaterBootstrap(const QJsonObject& configuration,
                                        const QString& artifactPath, const QString& sourceDirectory,
                                        const QString& helperDirectory,
                                        BootstrapPlatform& platform);

// installation.json of the configuration: its twelve keys.
QJsonObject installationJson(const InstallerConfig& config);

// Creates a private directory and any missing ancestors, then checks it is ours. Throws.
void createPrivateDirectoryChain(const QString& path);

// The path equals `other` or lies below it, ignoring letter case.
bool isSameOrInside(const QString& path, const QString& other);

}  // namespace orv::updates
