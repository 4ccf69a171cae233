#pragma once

#include <memory>

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"
#include "update-helper/installation_context.h"

namespace orv::updates {

// The operating-system steps of the installer. Each answers {} or the orv::Error its body threw;
// nothing else is caught. The data directories it takes over stay held until
// releaseHandoverLocks() or destruction.
class PlatformInstaller {
public:
    PlatformInstaller();
    PlatformInstaller(const PlatformInstaller&) = delete;
    PlatformInstaller& operator=(const PlatformInstaller&) = delete;
    virtual ~PlatformInstaller();

    // The candidate's collector program carries the pinned publisher's signature.
    virtual Result<QJsonObject> verifyPublisher(const InstallationContext& context);
    virtual Result<QJsonObject> quiesce(const InstallationContext& context);
    virtual Result<QJsonObject> stageBackups(const InstallationContext& context);
    virtual Result<QJsonObject> flush(const QString& file, const QString& directory);
    virtual Result<QJsonObject> swap(const InstallationContext& context);
    virtual Result<QJsonObject> restrictedHealth(const InstallationContext& context);
    virtual Result<QJsonObject> restoreSnapshot(const InstallationContext& context);

    // Lets go of the data directories held in hand-over mode, in the order they were taken,
    // before the helper starts the collector itself.
    void releaseHandoverLocks();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::updates
