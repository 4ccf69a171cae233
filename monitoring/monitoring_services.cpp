/*
 * Builds the function objects through which polling and discovery reach the stored printers, their
 * credentials, the profile catalogue and the forwarding routes. Each one captures the objects it
 * needs by reference and does its work when called, so nothing is read while they are being made.
 * Three simply pass their argument on; the access lookup joins two sources into one short list and
 * hands its outcome back as a Result.
 */
#include "monitoring/monitoring_services.h"

#include "core/credential_store.h"
#include "core/headers/guard.h"
#include "core/snmp_credentials_validator.h"
#include "core/stored_object.h"
#include "monitoring/catalog/printer_support_service.h"
#include "monitoring/catalog/profile_match.h"
#include "monitoring/forwarding_route_provider.h"
#include "storage/repository.h"

namespace orv {
namespace {

constexpr qsizetype kAccessLimit = 4;

// Stored printers come first and the support service fills what is left: with three stored
// printers for the host one support entry still fits, with four none does.
QJsonArray storedAccess(const Repository& repository, const CredentialStore& credentials,
                        const PrinterSupportService& support, const QString& host) {
    QJsonArray entries;
    for (const QJsonValue& value : unwrap(repository.printersByHost(host))) {
        if (entries.size() >= kAccessLimit) break;
        const QJsonObject config = value.toObject();
        const QString reference =
            unwrap(repository.credentialReference(config.value("id").toString()));
        // Must stay in scope until the parse below is done, because fromRawData borrows these
        // bytes instead of copying them.
        const SecureBytes secret = unwrap(credentials.read(reference));
        // Parsed in place: no unwiped copy of the secret.
        const QJsonObject stored = parseStoredObject(
            QByteArray::fromRawData(secret.data(), static_cast<qsizetype>(secret.size())));
        entries.append(QJsonObject{
            {"port", config.value("port")},
            {"credentials",
             unwrap(validateSnmpCredentials(stored, config.value("version").toString()))}});
    }
    for (const QJsonValue& entry : unwrap(support.credentialsFor(host))) {
        if (entries.size() >= kAccessLimit) break;
        entries.append(entry);
    }
    return entries;
}

}  // namespace

MonitoringServices makeMonitoringServices(const Repository& repository,
                                          const CredentialStore& credentials,
                                          const PrinterSupportService& support,
                                          const ForwardingRouteProvider& routes) {
    MonitoringServices services;
    // The catalogue is asked anew on every call, so an accepted one applies from the next poll.
    services.profileResolver = [&support](const QJsonObject& config) {
        return resolveReadingProfile(support.catalog(), config);
    };
    services.forwardingProvider = [&routes](const QString& printerId) {
        return routes.forwardingRoute(printerId);
    };
    services.storedAccessLookup = [&repository, &credentials, &support](const QString& host) {
        // storedAccess unwraps the Result of each inner call, so it has to run within
        // guardStorage, which yields the Result the signature promises.
        return guardStorage([&] { return storedAccess(repository, credentials, support, host); });
    };
    services.profileMatcher = [&support](const QJsonObject& query) {
        return matchPrinterProfile(support.catalog(), query);
    };
    return services;
}

}  // namespace orv
