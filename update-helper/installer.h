#pragma once

#include <functional>
#include <memory>

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"
#include "updates/installation/installer_config.h"
#include "updates/metadata/catalog.h"
#include "updates/metadata/trust.h"

namespace orv::updates {

class PlatformInstaller;

// Carries one handed-over update operation through its durable checkpoints in the private
// update state. Holds updater.lock from the first load until it is destroyed; used for one call.
class Installer {
public:
    // Called with each helperPhase once it is durable.
    using Hook = std::function<void(const QString& phase)>;
    // Milliseconds since the epoch.
    using Clock = std::function<qint64()>;
    // The cloud-follow guard: the cloud's current authority for a cloud-directed operation.
    using Guard = std::function<Result<QJsonObject>(const QJsonObject& operation,
                                                    const Trust& trust, const CatalogState& state)>;

    // Takes no lock and reads nothing; an empty clock is the wall clock.
    static Installer create(InstallerConfig config, PlatformInstaller& platform, Hook hook,
                            Clock clock, Guard guard);

    Installer(Installer&&) noexcept;
    Installer& operator=(Installer&&) noexcept;
    ~Installer();

    Result<QJsonObject> apply(const QString& operationId);
    Result<QJsonObject> reconcile();
    Result<QJsonObject> rollbackFailedApply();

    struct Impl;
    Impl& impl();

private:
    explicit Installer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::updates
