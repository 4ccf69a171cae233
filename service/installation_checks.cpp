/*
 * Decides whether an installed collector may start and gathers the build, channel and
 * configuration for the run. The checks form a chain in which the first failure throws, so later
 * steps work only on what earlier ones accepted: the record, the pending operation, then the
 * update state and storage version from which the installed build is resolved.
 */
#include "service/installation_checks.h"

#include <QFileInfo>

#include "service/platform/executable_path.h"
#include "updates/installation/startup_checks.h"

namespace orv {

namespace {

template <typename T>
T take(Result<T>&& result) {
    if (!result.ok()) throw result.error();
    return std::move(result).value();
}

}  // namespace

InstalledState checkInstallation(const QString& dataDirectory) {
    InstalledState state;
    const QString recordPath = updates::installationRecordPath();
    if (recordPath.isEmpty() || !QFileInfo::exists(recordPath)) return state;
    updates::InstallerConfig config = take(updates::loadInstallerConfig(recordPath));
    // The paths are compared as they are written, without resolving links or relative parts here.
    if (config.profileDirectory != dataDirectory ||
        executablePath() != config.appDirectory + "/" + config.coreRelative) {
        throw Error{"recovery-required", "Configured installation mismatch"};
    }
    const QJsonObject operation =
        take(updates::readOwnedJsonFile(config.stateDirectory + "/operation.json"));
    take(updates::checkOperationAtStartup(operation));
    const QJsonObject updateState =
        take(updates::readOwnedJsonFile(config.stateDirectory + "/state.json"));
    const int storageVersion = take(updates::readStorageVersion(dataDirectory));
    state.installedBuild = take(
        updates::resolveInstalledBuild(config.installed, updateState, operation, storageVersion));
    state.installedChannel = updates::installedChannel(config.installed, config.channel,
                                                       updateState, state.installedBuild);
    // Moved last, because the lookups above still read the configuration.
    state.config = std::move(config);
    return state;
}

}  // namespace orv
