#pragma once

#include <QJsonObject>
#include <QString>

#include "core/headers/error.h"
#include "core/headers/result.h"

namespace orv::updates {

// "recovery-required" / "Update recovery is required before startup".
Error recoveryRequiredError();

// installation.json beside the running executable when it is there, else under the updater
// root; empty when there is no updater root.
QString installationRecordPath();

// A JSON object file of at most 1,048,576 bytes in a locally owned directory; {} when missing.
Result<QJsonObject> readOwnedJsonFile(const QString& path);

// printers.sqlite's user version, once the data directory and both databases pass their checks.
Result<int> readStorageVersion(const QString& dataDirectory);

// {} when the operation left in the update state allows a normal start.
Result<QJsonObject> checkOperationAtStartup(const QJsonObject& operation);

// The installed build record: the installation record's build, updated by what the update helper
// recorded, which must be the running build.
Result<QJsonObject> resolveInstalledBuild(const QJsonObject& installed, const QJsonObject& state,
                                          const QJsonObject& operation, int storageVersion);

// "stable", "preview", or "" when the channel of the installed build cannot be verified.
QString installedChannel(const QJsonObject& installed, const QString& configuredChannel,
                         const QJsonObject& state, const QJsonObject& record);

}  // namespace orv::updates
