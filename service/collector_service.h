#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QDateTime>
#include <QJsonObject>
#include <QObject>

#include "core/clock.h"
#include "core/headers/result.h"

namespace orv {

class CloudStore;
class CloudTransport;
class CredentialStore;
class IpcServer;
class Lifecycle;
class CloudParts;
class PollingAdapter;
class Repository;
class SyncPart;

// Seams of the service's timing and limits; the defaults are the product's.
struct ServiceOptions {
    // Wall and monotonic time, and what waits on them.
    TimeSource time = systemTime();
    // Builds the cloud side; null means the collector's own (makeCloudConnection).
    std::shared_ptr<CloudParts> cloudParts;
    // Uniform in [0, 1) for the cloud side's planning; null means the process-wide generator.
    std::function<double()> random;
    int maintenanceIntervalMs = 3'600'000;
    // How soon forwarding tries again while the registration is busy.
    int busyRetryMs = 200;
    // The cloud outbox and the forwarding journal together.
    std::int64_t storageBudget = 268'435'456;
};

// The collector's working core: builds, owns and wires monitoring, discovery and the cloud side,
// turns their signals into local events, serves the local method table and drives forwarding and
// storage maintenance. Main thread only. The references must outlive the service.
class CollectorService : public QObject {
    Q_OBJECT

public:
    CollectorService(Repository& repository, CloudStore& cloud, CredentialStore& credentials,
                     PollingAdapter& adapter, CloudTransport& transport, IpcServer& ipc,
                     Clock clock, QObject* parent = nullptr);
    CollectorService(Repository& repository, CloudStore& cloud, CredentialStore& credentials,
                     PollingAdapter& adapter, CloudTransport& transport, IpcServer& ipc,
                     ServiceOptions options, QObject* parent = nullptr);
    ~CollectorService() override;

    // The first load at start-up: {"initialized": true}.
    Result<QJsonObject> initialize();
    // Starts the parts once; again only after stop.
    void start();
    // Stops every activity; the local methods keep answering. May run more than once.
    void stop();
    // Called once, before start: settings.save and runtime.info go through the lifecycle, raised
    // alerts become notifications, and the tray's refresh, resume and clock changes reach the
    // parts. The lifecycle is not owned.
    void attachLifecycle(Lifecycle* lifecycle);
    // The local update status changed: the cloud is told unless it already has this report.
    void reportUpdateStatus();
    // The cloud sync the service built and owns; the entry point hands it to the update side,
    // whose hooks go into it directly.
    SyncPart& cloudSync();
    // The update side's hooks in the cloud sync; empty functions (and a null transport) remove
    // them.
    void setUpdateTargetObserver(
        std::function<void(const QJsonObject& target, const QJsonObject& binding)> observer);
    void setUpdateTargetWithdrawnHook(std::function<void()> hook);
    void setUpdateStatusProviders(std::function<QJsonObject()> reportProvider,
                                  std::function<QString()> installedChannel,
                                  CloudTransport* transport);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
