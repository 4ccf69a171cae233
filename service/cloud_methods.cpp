/*
 * Handles the cloud requests that end in the registration part, and composes the cloud state sent
 * to clients. enroll and forwardCloudCall check the generation, start an asynchronous registration
 * call and continue in finishEnroll or finishCloudCall, which update the other parts and broadcast
 * before they reply. The callbacks watch the service through a QPointer, so a completion that
 * comes during or after its destruction touches none of its parts. Bad input to enroll is thrown
 * before the registration is called.
 */
#include <QPointer>

#include "core/printer_config_validator.h"
#include "seams/registration_part.h"
#include "seams/support_part.h"
#include "seams/sync_part.h"
#include "service/collector_service_impl.h"
#include "storage/cloud_store.h"
#include "storage/repository.h"

namespace orv {

namespace {

// The bound is inclusive: 1000 elements pass, 1001 are refused.
constexpr qsizetype kMaxSelection = 1000;

[[noreturn]] void invalidSelection() { throwError("invalid-input", "Invalid printer selection"); }

// The forwarded calls whose success must refresh access, repoll the bound printers and restart
// cloud work.
bool changesAccess(const QString& method) {
    return method == QLatin1String("cloud.resume") || method == QLatin1String("cloud.recover") ||
           method == QLatin1String("cloud.logout");
}

bool announcesCloudChange(const QString& method) {
    return method != QLatin1String("cloud.refreshCustomers") &&
           method != QLatin1String("cloud.printerSupport.prepare");
}

}  // namespace

void CollectorService::Impl::enroll(const QJsonObject& params, IpcServer::Reply reply) {
    checkGeneration(params);
    // An array under "machines" decides the mode, even when "bindings" is present too.
    const bool machineMode = params.value("machines").isArray();
    const QString listKey = machineMode ? "machines" : "bindings";
    const QJsonValue list = params.value(listKey);
    if (!list.isArray() || list.toArray().size() > kMaxSelection) invalidSelection();
    QJsonArray selection;
    for (const QJsonValue& value : list.toArray()) {
        const QJsonObject element = value.toObject();
        const QString id = unwrap(validatePrinterId(element.value("localPrinterId")));
        const QJsonObject config = unwrap(repository.printer(id));
        // An empty configuration means that the repository holds no printer with this id; one such
        // element refuses the whole enrolment.
        if (config.isEmpty()) throwError("not-found", "Selected printer was removed");
        if (machineMode) {
            // The page's and the server's members travel on; what names the printer is ours.
            QJsonObject machine = element;
            machine["localPrinterId"] = id;
            machine["identity"] = connectionIdentity(config);
            machine["name"] = config.value("name");
            // The caller's value goes first, so a printer stored without a referenceId sends none.
            machine.remove("referenceId");
            if (config.contains("referenceId"))
                machine["referenceId"] = config.value("referenceId");
            selection.append(machine);
        } else {
            selection.append(QJsonObject{{"localPrinterId", id},
                                         {"printerId", element.value("printerId")},
                                         {"identity", connectionIdentity(config)}});
        }
    }
    // The other parameters pass through unchanged; the list is replaced by the one rebuilt from
    // stored printers.
    QJsonObject payload = params;
    payload[listKey] = selection;
    const QPointer<CollectorService> service(&owner);
    registration->enroll(payload, [service, reply](Result<QJsonObject> result) {
        if (!service || !service->impl_ || service->impl_->destroying) {
            reply(Error{"stopped", "Collector stopped"});
            return;
        }
        service->impl_->finishEnroll(std::move(result), reply);
    });
}

void CollectorService::Impl::finishEnroll(Result<QJsonObject> result,
                                          const IpcServer::Reply& reply) {
    // Access is refreshed before the sync is rescheduled and readings are forwarded. The timer is
    // left alone in a stopped service. The broadcasts below go out after a failure too.
    if (result.ok()) {
        accessChanged();
        sync->reschedule();
        if (started) workTimer.start(0);
    }
    ipc.broadcast("cloud.changed", {});
    ipc.broadcast("access.changed", {});
    reply(std::move(result));
}

// Failing to read the cloud state, the journal or the installation id throws and gives no reply
// object. A failing support identity merely leaves the public key out.
QJsonObject CollectorService::Impl::cloudState() {
    QJsonObject reply = registration->state();
    const QJsonObject stored = unwrap(cloud.state());
    const QJsonObject journal = unwrap(repository.forwardingStats());
    reply["generation"] = stored.value("generation").toInteger(0);
    reply["installationId"] = unwrap(cloud.installationId());
    const Result<QJsonObject> identity = support->identity();
    if (identity.ok()) reply["installationPublicKey"] = identity.value().value("publicKey");
    reply["syncing"] = sync->isSyncing();
    const QString syncError = sync->lastError();
    // Replaces an error that the registration state may carry; with no sync error that one stays.
    if (!syncError.isEmpty()) reply["error"] = syncError;
    // The counts of both sources are added, a missing one counting as 0: pending 2 from the
    // registration and 3 from the journal give 5.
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
    // A failed logout, for example, skips this step but is still followed by both broadcasts and
    // its reply.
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
