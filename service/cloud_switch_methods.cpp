#include "core/headers/guard.h"
#include "seams/registration_part.h"
#include "seams/sync_part.h"
#include "service/collector_service_impl.h"

namespace orv {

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
    // A contact refused at once answers first; otherwise the start does, and the server drops
    // the contact's own answer when it ends.
    sync->syncNow(reply);
    reply(QJsonObject{{"started", true}});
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
