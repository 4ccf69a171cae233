/*
 * Turns the stored cloud state into the access flags that clients see, and reacts when access
 * changes. accessState copies the stored state, marks whether the registration refuses monitoring,
 * and has evaluateAccess derive the flags before it adds the sign-in ones. accessChanged refreshes
 * e-mail access, tells clients and repolls the bound printers. A failed read leaves its code in
 * storageError and does not take the right to monitor away.
 */
#include "service/access_state.h"

#include <QJsonArray>

#include "seams/registration_part.h"
#include "service/collector_service_impl.h"
#include "storage/cloud_store.h"

namespace orv {
namespace {

bool isFilledText(const QJsonValue& value) {
    return value.isString() && !value.toString().isEmpty();
}

}  // namespace

QJsonObject evaluateAccess(const QJsonObject& state) {
    const QJsonValue mode = state.value("credentialMode");
    // The last two tests are inequalities so that a missing member does not block: an otherwise
    // complete state without remoteUploadsEnabled is managed, while one with false is not.
    const bool managed = isFilledText(state.value("collectorId")) &&
                         isFilledText(state.value("customerId")) &&
                         state.value("status") == QJsonValue("active") &&
                         state.value("accessState") == QJsonValue("allowed") &&
                         (mode == QJsonValue("persistent") || mode == QJsonValue("session")) &&
                         state.value("remoteUploadsEnabled") != QJsonValue(false) &&
                         state.value("runtimeDenied") != QJsonValue(true);
    return {{"managedMonitoring", managed},
            {"canMonitor", true},
            {"cloudUploadsAllowed", managed && state.value("enabled") == QJsonValue(true)},
            {"setupRequired", false}};
}

QJsonObject CollectorService::Impl::accessState() {
    const Result<QJsonObject> read = cloud.state();
    QJsonObject working;
    if (read.ok()) {
        working = read.value();
        // Inserted after the copy, so the registration's present answer replaces a stored member
        // of that name.
        working.insert("runtimeDenied", !registration->allowsMonitoring());
    } else {
        storageError = read.error().code;
        // With no ids in the object, evaluateAccess yields no management and no uploads, but still
        // canMonitor.
        working = {{"runtimeDenied", true}};
    }
    QJsonObject access = evaluateAccess(working);
    const bool authenticated = read.ok() && registration->isAuthenticated();
    access.insert("cloudAuthenticated", authenticated);
    const bool canConfigure = access.value("canMonitor").toBool() || authenticated;
    access.insert("canConfigure", canConfigure);
    access.insert("setupRequired", !canConfigure);
    if (!read.ok()) {
        access.insert("error",
                      "Cloud settings could not be read. Contact your operator to repair local "
                      "storage.");
    }
    return access;
}

bool CollectorService::Impl::allowsPrinter(const QString&) {
    // Every printer is allowed; of the access state only its one side effect matters here, an
    // unreadable cloud state becoming the storage error, so the flags are not derived.
    const Result<QJsonObject> read = cloud.state();
    if (!read.ok()) storageError = read.error().code;
    return true;
}

void CollectorService::Impl::accessChanged() {
    email->refreshAccess();
    ipc.broadcast("access.changed", {});
    // Read after the broadcast, so clients hear of the change even when the state cannot be read
    // and no printer is repolled.
    const Result<QJsonObject> read = cloud.state();
    if (!read.ok()) {
        storageError = read.error().code;
        registration->setReauthenticationRequired(true);
        return;
    }
    for (const QJsonValue& binding : read.value().value("bindings").toArray())
        monitor->repoll(binding.toObject().value("localPrinterId").toString());
}

}  // namespace orv
