#include <QPointer>

#include "service/collector_service_impl.h"
#include "storage/cloud_store.h"
#include "storage/repository.h"

namespace orv {

namespace {

struct Forwarded {
    const char* method;
    void (RegistrationPart::*operation)(const QJsonObject&, RegistrationPart::Completion);
};

// The cloud methods handed to the registration unchanged.
const Forwarded kForwarded[] = {
    {"cloud.login", &RegistrationPart::login},
    {"cloud.refreshCustomers", &RegistrationPart::refreshCustomers},
    {"cloud.logout", &RegistrationPart::logout},
    {"cloud.lookup", &RegistrationPart::lookup},
    {"cloud.printers", &RegistrationPart::printers},
    {"cloud.printerSupport.prepare", &RegistrationPart::preparePrinterSupport},
};

bool changesAccess(const QString& method) {
    return method == QLatin1String("cloud.resume") || method == QLatin1String("cloud.recover") ||
           method == QLatin1String("cloud.logout");
}

bool announcesCloudChange(const QString& method) {
    return method != QLatin1String("cloud.refreshCustomers") &&
           method != QLatin1String("cloud.printerSupport.prepare");
}

}  // namespace

void CollectorService::Impl::bindCloud() {
    simple("cloud.state", [this](const QJsonObject&) { return cloudState(); });
    for (const Forwarded& forwarded : kForwarded) {
        const QString name = QString::fromLatin1(forwarded.method);
        method(name, [this, name, operation = forwarded.operation](const QJsonObject& params,
                                                                   IpcServer::Reply reply) {
            forwardCloudCall(name, operation, params, std::move(reply));
        });
    }
    bindCloudSwitch();
}

QJsonObject CollectorService::Impl::cloudState() {
    QJsonObject reply = registration->state();
    const QJsonObject stored = unwrap(cloud.state());
    const QJsonObject journal = unwrap(repository.forwardingStats());
    reply["generation"] = stored.value("generation").toInteger(0);
    reply["installationId"] = unwrap(cloud.installationId());
    reply["syncing"] = sync->isSyncing();
    const QString syncError = sync->lastError();
    if (!syncError.isEmpty()) reply["error"] = syncError;
    for (const char* key : {"pending", "quarantined", "dropped"}) {
        reply[key] = reply.value(key).toInteger(0) + journal.value(key).toInteger(0);
    }
    return reply;
}

void CollectorService::Impl::forwardCloudCall(const QString& name, CloudOperation operation,
                                              const QJsonObject& params, IpcServer::Reply reply) {
    checkGeneration(params);
    const QPointer<CollectorService> service(&owner);
    (registration.get()->*operation)(params, [service, name, reply](Result<QJsonObject> result) {
        // While the service is being destroyed its parts are going: only the caller is told.
        if (!service || !service->impl_ || service->impl_->destroying) {
            reply(Error{"stopped", "Collector stopped"});
            return;
        }
        service->impl_->finishCloudCall(name, std::move(result), reply);
    });
}

void CollectorService::Impl::finishCloudCall(const QString& name, Result<QJsonObject> result,
                                             const IpcServer::Reply& reply) {
    if (result.ok() && changesAccess(name)) {
        accessChanged();
        sync->reschedule();
        if (started) workTimer.start(0);
    }
    if (announcesCloudChange(name)) ipc.broadcast("cloud.changed", {});
    ipc.broadcast("access.changed", {});
    reply(std::move(result));
}

}  // namespace orv
