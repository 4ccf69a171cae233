#include "update-helper/platform_installer.h"

#include "updates/installation/publisher_policy.h"

namespace orv::updates {

namespace {

Error notBuilt() { return {"install-failed", "Local update operation failed"}; }

}  // namespace

struct PlatformInstaller::Impl {};

PlatformInstaller::PlatformInstaller() : impl_(std::make_unique<Impl>()) {}

PlatformInstaller::~PlatformInstaller() = default;

Result<QJsonObject> PlatformInstaller::verifyPublisher(const InstallationContext& context) {
    return verifyPublisherPolicy(context.candidate, context.config,
                                 context.operation.value("release").toObject());
}

Result<QJsonObject> PlatformInstaller::quiesce(const InstallationContext&) { return notBuilt(); }

Result<QJsonObject> PlatformInstaller::stageBackups(const InstallationContext&) {
    return notBuilt();
}

Result<QJsonObject> PlatformInstaller::flush(const QString&, const QString&) { return notBuilt(); }

Result<QJsonObject> PlatformInstaller::swap(const InstallationContext&) { return notBuilt(); }

Result<QJsonObject> PlatformInstaller::restrictedHealth(const InstallationContext&) {
    return notBuilt();
}

Result<QJsonObject> PlatformInstaller::restoreSnapshot(const InstallationContext&) {
    return notBuilt();
}

}  // namespace orv::updates
