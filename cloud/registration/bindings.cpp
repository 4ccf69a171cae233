/*
 * Checks printer selections and guards what is stored about them. validateBindings turns untrusted
 * JSON into a normalized list for enrolment, checkPrinterChange refuses edits that would break a
 * stored or pending selection, and credentials reads the registration secret and matches it
 * against the cloud state. Failures are thrown inside and leave the public methods as error
 * results.
 */
#include <QSet>

#include "cloud/registration/bounded_string.h"
#include "cloud/registration/cloud_binding.h"
#include "cloud/registration/registration_manager_impl.h"
#include "core/credential_store.h"
#include "core/headers/guard.h"
#include "core/stored_object.h"
#include "storage/cloud_store.h"

namespace orv {

namespace {

constexpr qsizetype kMaxBindings = 1000;

[[noreturn]] void invalidBindings() {
    throwError("invalid-bindings", "Select distinct local and server printers");
}

}  // namespace

QJsonArray RegistrationManager::Impl::validateBindings(const QJsonValue& value) const {
    if (!value.isArray() || value.toArray().size() > kMaxBindings) invalidBindings();
    QJsonArray normalized;
    QSet<QString> localIds, printerIds;
    for (const QJsonValue& element : value.toArray()) {
        // An element that is not an object becomes an empty one here and then fails the string
        // checks.
        const QJsonObject binding = element.toObject();
        if (!isBoundedString(binding.value("localPrinterId"), 100) ||
            !isBoundedString(binding.value("printerId"), 200) ||
            !isBoundedString(binding.value("identity"), 500)) {
            invalidBindings();
        }
        const QString localId = binding.value("localPrinterId").toString();
        const QString printerId = binding.value("printerId").toString();
        // Each side may appear once: p1 bound to s1 and p2 bound to s1 is refused, as is p1 bound
        // to both s1 and s2.
        if (localIds.contains(localId) || printerIds.contains(printerId)) invalidBindings();
        localIds.insert(localId);
        printerIds.insert(printerId);
        normalized.append(
            CloudBinding{localId, printerId, binding.value("identity").toString()}.toJson());
    }
    // The resolver's value is discarded; only its failure matters, and it rejects the whole
    // selection.
    if (resolver) (void)unwrap(resolver(normalized));
    return normalized;
}

Result<QJsonObject> RegistrationManager::checkPrinterChange(const QString& localPrinterId,
                                                            const QString& identity) const {
    return guardStorage([&] {
        const QJsonObject state = unwrap(impl->cloud.state());
        // True for an entry of the same printer with another identity. With p1 stored under
        // identity A, asking about p1 and A passes, while p1 and B is refused.
        const auto changed = [&](const QJsonValue& entry) {
            return entry["localPrinterId"] == QJsonValue(localPrinterId) &&
                   entry["identity"] != QJsonValue(identity);
        };
        // Looked at first, so a printer that is in both lists is reported as pending setup.
        for (const QJsonValue& entry : state.value("pendingAppends").toArray()) {
            if (changed(entry)) {
                throwError("pending-setup",
                           "Resolve this printer's pending Cloud registration before changing "
                           "its connection or deleting it");
            }
        }
        const QJsonObject pending = unwrap(impl->cloud.pending());
        // A selection still waiting to be confirmed protects its printers just like the stored
        // one.
        QJsonArray bound = state.value("bindings").toArray();
        for (const QJsonValue& entry : pending.value("bindings").toArray()) bound.append(entry);
        for (const QJsonValue& entry : bound) {
            if (changed(entry)) {
                throwError("authentication-required",
                           "Authenticate and remove this printer selection before changing its "
                           "connection or deleting it");
            }
        }
        return QJsonObject();
    });
}

Result<QJsonObject> RegistrationManager::credentials() const {
    return guardStorage([&] { return unwrap(credentials(unwrap(impl->cloud.state()))); });
}

Result<QJsonObject> RegistrationManager::credentials(const QJsonObject& state) const {
    return guardStorage([&] {
        const QString name = state.value("credentialRef").toString();
        if (name.isEmpty()) throwError("credentials-unavailable", "Cloud credentials unavailable");
        Result<SecureBytes> secret = impl->credentials.read(name);
        if (!secret.ok()) throw secret.error();
        QByteArray bytes = secret.value().toByteArray();
        QJsonObject credential;
        try {
            credential = parseStoredObject(bytes);
        } catch (...) {
            // The plain copy of the secret is wiped when parsing fails as well as when it
            // succeeds.
            wipeByteArray(bytes);
            throw;
        }
        wipeByteArray(bytes);
        for (const char* key : {"collectorId", "customerId", "keyId", "serverId"}) {
            // Without the contains test, a field missing on both sides would compare equal and
            // pass.
            if (!state.contains(key) || credential.value(key) != state.value(key)) {
                throwError("credentials-unavailable",
                           "Stored registration does not match cloud state");
            }
        }
        return credential;
    });
}

}  // namespace orv
