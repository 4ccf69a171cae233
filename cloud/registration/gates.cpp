/*
 * Decides from the stored cloud state whether a printer may be used, where its snapshots are
 * forwarded and whether monitoring may run. Each public call reads the state afresh, so nothing is
 * cached here, and combines it with the in-memory reauthenticationRequired flag. The two yes-or-no
 * gates turn a failed read into false, while forwardingRoute lets the error reach its caller. An
 * unbound printer passes allowsPrinter yet gets an empty route, because it has no server printer
 * to forward to.
 */
#include "cloud/registration/registration_manager_impl.h"
#include "storage/cloud_store.h"

namespace orv {

namespace {

// A missing member, a number such as 12 and an empty string all fail; text made of spaces passes.
bool isFilledText(const QJsonValue& value) {
    return value.isString() && !value.toString().isEmpty();
}

// Check-in sets it; an older state without it, or with anything but a boolean, uploads.
bool uploadsEnabled(const QJsonObject& state) {
    const QJsonValue value = state.value("remoteUploadsEnabled");
    return !value.isBool() || value.toBool();
}

// Compared as JSON values, so a missing status or accessState fails. The enabled member is not
// looked at here; forwardingRoute tests it separately.
bool isHealthy(const QJsonObject& state, bool reauthenticationRequired) {
    return !reauthenticationRequired && state.value("status") == QJsonValue("active") &&
           state.value("accessState") == QJsonValue("allowed") && uploadsEnabled(state);
}

// The first match wins. A missing bindings array or an unknown id gives an empty object, which
// callers read as unbound.
QJsonObject bindingOf(const QJsonObject& state, const QString& localPrinterId) {
    const QJsonValue id(localPrinterId);
    for (const QJsonValue& binding : state.value("bindings").toArray()) {
        if (binding["localPrinterId"] == id) return binding.toObject();
    }
    return {};
}

// Unbound printers always; bound ones while the registration is healthy.
bool accepts(const QJsonObject& state, const QJsonObject& binding, bool reauthenticationRequired) {
    return binding.isEmpty() || isHealthy(state, reauthenticationRequired);
}

}  // namespace

bool RegistrationManager::allowsPrinter(const QString& localPrinterId) const {
    try {
        const QJsonObject state = unwrap(impl->cloud.state());
        return accepts(state, bindingOf(state, localPrinterId), impl->reauthenticationRequired);
    } catch (...) {
        return false;
    }
}

QJsonObject RegistrationManager::forwardingRoute(const QString& localPrinterId) const {
    // Once per recorded snapshot: one read and one pass over the bindings serve gate and route.
    const QJsonObject state = unwrap(impl->cloud.state());
    // enabled must be a real true: a missing member is undefined and ends here with no route.
    if (state.value("enabled") != QJsonValue(true) ||
        state.value("credentialMode") == QJsonValue("unavailable")) {
        return {};
    }
    const QJsonObject binding = bindingOf(state, localPrinterId);
    if (binding.isEmpty() || !accepts(state, binding, impl->reauthenticationRequired)) return {};
    return {{"queueId", state.value("queueId")},
            {"serverPrinterId", binding.value("printerId")},
            {"identity", QJsonObject{{"version", 1},
                                     {"serverId", state.value("serverId")},
                                     {"customerId", state.value("customerId")},
                                     {"collectorId", state.value("collectorId")},
                                     {"keyId", state.value("keyId")}}}};
}

bool RegistrationManager::allowsMonitoring() const {
    try {
        const QJsonObject state = unwrap(impl->cloud.state());
        const QJsonValue mode = state.value("credentialMode");
        return isHealthy(state, impl->reauthenticationRequired) &&
               isFilledText(state.value("collectorId")) &&
               isFilledText(state.value("customerId")) &&
               (mode == QJsonValue("persistent") || mode == QJsonValue("session"));
    } catch (...) {
        return false;
    }
}

}  // namespace orv
