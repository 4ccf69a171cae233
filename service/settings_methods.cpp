#include "core/settings_validator.h"
#include "service/collector_service_impl.h"
#include "storage/cloud_store.h"
#include "storage/repository.h"

namespace orv {

QJsonObject CollectorService::Impl::saveSettings(const QJsonObject& params) {
    checkGeneration(params);
    checkIdle();
    const QJsonObject settings = unwrap(normalizeSettings(params.value("settings").toObject()));
    if (settings.value("webEnabled") == QJsonValue(true)) {
        throwError("dashboard-unavailable",
                   "LAN dashboard integration is not enabled in this development build");
    }
    const Lifecycle::Store store = [&] { return repository.saveSettings(settings); };
    // The lifecycle applies a change of start at login together with the store.
    unwrap(lifecycle ? lifecycle->saveSettings(settings, store) : store());
    monitor->setInterval(settings.value("intervalSeconds").toInt() * 1000);
    ipc.broadcast("settings.changed", {});
    return settings;
}

QJsonObject CollectorService::Impl::runtimeInfo() const {
    QJsonObject info = lifecycle ? lifecycle->status()
                                 : QJsonObject{{"startupSupported", false},
                                               {"notificationsSupported", false},
                                               {"trayAvailable", false}};
    info.insert("native", true);
    info.insert("monitor", monitor->stats());
    info.insert("generation", unwrap(cloud.state()).value("generation"));
    info.insert("storageError", storageError);
    return info;
}

QJsonObject CollectorService::Impl::startDiscovery(const QJsonObject& params) {
    checkGeneration(params);
    checkIdle();
    // Scans always use the conventional read community.
    return unwrap(discovery->start(params.value("cidr").toString(), "public"));
}

}  // namespace orv
