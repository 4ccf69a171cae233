/*
 * Implements reading and saving the settings and reporting the runtime state. A save passes the
 * guards, is normalized and stored, and only then reaches the monitor and the connected clients.
 * Failed results are thrown through unwrap, so a failure stops the steps after it.
 */
#include "service/settings_methods.h"

#include "core/ipc_server.h"
#include "core/settings_validator.h"
#include "monitoring/monitor.h"
#include "service/lifecycle.h"
#include "storage/cloud_store.h"
#include "storage/repository.h"

namespace orv {

// The lifecycle pointer and the storage error are bound by reference, so the caller's own
// variables must outlive this object.
SettingsMethods::SettingsMethods(Repository& repository, CloudStore& cloud, Monitor& monitor,
                                 IpcServer& ipc, const QPointer<Lifecycle>& lifecycle,
                                 const QString& storageError, MethodGuards guards)
    : repository_(repository),
      cloud_(cloud),
      monitor_(monitor),
      ipc_(ipc),
      lifecycle_(lifecycle),
      storageError_(storageError),
      guards_(std::move(guards)) {}

QJsonObject SettingsMethods::get() const { return unwrap(repository_.settings()); }

QJsonObject SettingsMethods::save(const QJsonObject& params) {
    // Comes first, so that a refused request has no effect at all.
    guards_.check(params);
    const QJsonObject settings = unwrap(normalizeSettings(params.value("settings").toObject()));
    // Checked on the normalized settings and before the store, so a refused dashboard setting is
    // never saved.
    if (settings.value("webEnabled") == QJsonValue(true)) {
        throwError("dashboard-unavailable",
                   "LAN dashboard integration is not enabled in this development build");
    }
    // Captures the local settings by reference, so it may only be called before save() returns.
    const Lifecycle::Store store = [&] { return repository_.saveSettings(settings); };
    // The lifecycle applies a change of start at login together with the store.
    unwrap(lifecycle_ ? lifecycle_->saveSettings(settings, store) : store());
    // Reached only after a successful store; 30 seconds become 30000 milliseconds.
    monitor_.setInterval(settings.value("intervalSeconds").toInt() * 1000);
    ipc_.broadcast("settings.changed", {});
    return settings;
}

QJsonObject SettingsMethods::runtimeInfo() const {
    // Without a lifecycle the three desktop features are reported as absent, so these keys are
    // still there for the client.
    QJsonObject info = lifecycle_ ? lifecycle_->status()
                                  : QJsonObject{{"startupSupported", false},
                                                {"notificationsSupported", false},
                                                {"trayAvailable", false}};
    info.insert("native", true);
    info.insert("monitor", monitor_.stats());
    // An unreadable cloud state makes the whole call fail instead of leaving the generation out.
    info.insert("generation", unwrap(cloud_.state()).value("generation"));
    info.insert("storageError", storageError_);
    return info;
}

}  // namespace orv
