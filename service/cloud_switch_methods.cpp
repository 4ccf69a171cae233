#include <memory>
#include <optional>

#include "core/guard.h"
#include "seams/registration_part.h"
#include "seams/sync_part.h"
#include "service/collector_service_impl.h"

namespace orv {

void CollectorService::Impl::bindCloudSwitch() {
    simple("cloud.configure", [this](const QJsonObject& params) { return configureCloud(params); });
    method("cloud.sync", [this](const QJsonObject& params, IpcServer::Reply reply) {
        syncNow(params, std::move(reply));
    });
}

QJsonObject CollectorService::Impl::configureCloud(const QJsonObject& params) {
    checkGeneration(params);
    const QJsonValue enabled = params.value("enabled");
    if (!enabled.isBool()) throwError("invalid-input", "Invalid cloud option");
    (void)unwrap(registration->configure(enabled.toBool(), params.value("schedule").toObject()));
    sync->reschedule();
    ipc.broadcast("cloud.changed", {});
    return cloudState();
}

void CollectorService::Impl::syncNow(const QJsonObject& params, IpcServer::Reply reply) {
    checkGeneration(params);
    // Whoever comes first answers: a contact refused at once, or the start.
    auto holder = std::make_shared<std::optional<IpcServer::Reply>>(std::move(reply));
    sync->syncNow([holder](Result<QJsonObject> result) {
        if (!holder->has_value()) return;
        const IpcServer::Reply answer = std::move(**holder);
        holder->reset();
        answer(std::move(result));
    });
    if (!holder->has_value()) return;
    const IpcServer::Reply answer = std::move(**holder);
    holder->reset();
    answer(QJsonObject{{"started", true}});
}

QJsonObject CollectorService::Impl::forwardingRegistration(const QString& printerId) {
    try {
        return registration->forwardingRoute(printerId);
    } catch (const Error& error) {
        storageError = error.code;
    } catch (...) {
        storageError = QStringLiteral("storage");
    }
    // The reading is recorded without being forwarded.
    return {};
}

void CollectorService::reportUpdateStatus() { impl_->sync->reportUpdateStatus(false); }

}  // namespace orv
