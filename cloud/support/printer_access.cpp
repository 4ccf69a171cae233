/*
 * Asks the cloud for a printer's SNMP access, checks the answer against the request and the grant,
 * and keeps the result for later lookup. Secrets go to the credential store under random names,
 * while access.json holds only those names with port, access id and revision. Provisioning runs
 * one at a time. Two counters decide whether a late answer still counts: one moves with the grant,
 * the other with each started or cancelled provisioning. Refreshing walks the stored addresses
 * through the same provisioning path.
 */
#include <QDateTime>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include "cloud/support/printer_support_impl.h"
#include "core/credential_store.h"
#include "core/headers/guard.h"
#include "core/json_keys.h"
#include "core/printer_config_validator.h"
#include "core/secure_bytes.h"
#include "core/snmp_credentials_validator.h"
#include "core/stored_object.h"
#include "core/utc_time.h"
#include "core/value_checks.h"
#include "monitoring/catalog/printer_address.h"

namespace orv {

namespace {

const QString kAccessPath = QStringLiteral("/api/printer-support/access");
const QString kAccessPrefix = QStringLiteral("printer_access_");
constexpr qsizetype kMaxEntries = 4;
constexpr qsizetype kMaxAddresses = 1000;
constexpr qint64 kMaxExpiryMs = 301'000;

[[noreturn]] void unverified() {
    throwError(QStringLiteral("invalid-response"),
               QStringLiteral("Printer access settings could not be verified"));
}

QString hexUuid() { return QUuid::createUuid().toString(QUuid::Id128); }

// The type check comes first, so a number sent as text, such as "161", is refused.
bool inRange(const QJsonValue& value, double minimum, double maximum) {
    return value.isDouble() && isWholeNumberInRange(value, minimum, maximum);
}

}  // namespace

// Answers "cached" without a request when there is no grant or the network is off. Otherwise it
// holds the busy flag until the answer, an error or a cancel.
void PrinterSupport::Impl::provision(const QJsonObject& params, Completion done) {
    if (grant.isEmpty() || !grant.value(QLatin1String("networkEnabled")).toBool(true)) {
        done(QJsonObject{{"cached", true}});
        return;
    }
    if (busy) {
        done(Error{QStringLiteral("busy"), QStringLiteral("Printer support is updating")});
        return;
    }
    const std::uint64_t expected = generation;
    const std::uint64_t requested = ++requestGeneration;
    const QString given = params.value(QLatin1String("operationId")).toString();
    operationId = given.isEmpty() ? hexUuid() : given;
    busy = true;
    const QPointer<PrinterSupport> guard(owner);
    // Resets the shared state only if this run is still the current one. For example, run 5 is
    // cancelled (counter 6) and a new run takes 7: the late end of run 5 must not clear the busy
    // flag or the ids of run 7.
    const Completion finish = [guard, expected, requested,
                               done = std::move(done)](Result<QJsonObject> result) {
        if (!guard) return;
        Impl& self = *guard->impl;
        if (self.generation == expected && self.requestGeneration == requested) {
            self.busy = false;
            self.operationId.clear();
            self.accessRequestId.clear();
        }
        done(std::move(result));
    };
    // A bad address or a failed signature throws inside the step, which ends in finish, so the
    // busy flag does not stay set.
    runSupportStep(finish, [&] {
        const QString endpoint =
            unwrap(normalizePrinterAddress(params.value(QLatin1String("endpoint")).toString()));
        const QJsonObject request{
            {"customerId", grant.value(QLatin1String("customerId"))},
            {"installationId", grant.value(QLatin1String("installationId"))},
            {"endpoint", endpoint},
            {"requestId", QUuid::createUuid().toString(QUuid::WithoutBraces)}};
        // Kept for cancelProvisioning, which needs it to abort the request at the transport.
        accessRequestId = request.value(QLatin1String("requestId")).toString();
        QJsonObject body = request;
        // The proof covers the four request members and is added afterwards, so it is not part of
        // what it signs.
        body["proof"] = PrinterSupport::signRequest(*this, request);
        this->request(
            HttpMethod::Post, kAccessPath, body,
            [guard, requested, request, finish](Result<QJsonObject> answer) {
                // Impl::request drops the answer when the owner is gone, so the guard can be used
                // without another check.
                Impl& self = *guard->impl;
                if (self.requestGeneration != requested) {
                    return finish(Error{QStringLiteral("cancelled"),
                                        QStringLiteral("Printer detection cancelled")});
                }
                runSupportStep(finish, [&] {
                    if (!answer.ok()) {
                        if (answer.error().code == QLatin1String("http-404")) {
                            // A 404 is answered as a result and not as an error, and leaves stored
                            // access as it was.
                            return finish(QJsonObject{{"legacy", true}});
                        }
                        return finish(answer.error());
                    }
                    self.storeAccess(answer.value(), request);
                    finish(QJsonObject{
                        {"available",
                         !answer.value().value(QLatin1String("entries")).toArray().isEmpty()}});
                });
            });
    });
}

// Does not call the completion itself: the raised counter makes the run end as "cancelled" when
// its answer arrives. The id may be a reference to operationId, as in installGrant, so it must not
// be read after the clear.
void PrinterSupport::Impl::cancelProvisioning(const QString& id) {
    if (operationId.isEmpty() || operationId != id) return;
    ++requestGeneration;
    const QString running = std::exchange(accessRequestId, QString());
    operationId.clear();
    busy = false;
    // Before anything was sent there is no request to abort.
    if (!running.isEmpty()) transport.cancelSupportRequest(running);
}

// Goes one address at a time because provision refuses a second run while busy. With two
// addresses, index 0 and 1 are provisioned and index 2 answers "updated". The generation is
// checked at each step, so a new grant ends the walk.
void PrinterSupport::Impl::refreshEndpoints(const QStringList& addresses, int index,
                                            std::uint64_t expected, Completion done) {
    if (generation != expected) {
        done(Error{QStringLiteral("cancelled"), QStringLiteral("Printer setup changed")});
        return;
    }
    if (index >= addresses.size()) {
        done(QJsonObject{{"updated", true}});
        return;
    }
    const QPointer<PrinterSupport> guard(owner);
    provision(QJsonObject{{"endpoint", addresses.at(index)}},
              [guard, addresses, index, expected, done](Result<QJsonObject> result) {
                  if (!guard) return;
                  // The first failure ends the walk. Addresses already done keep their new access,
                  // and later ones keep the old.
                  if (!result.ok()) return done(result.error());
                  // The next address from the event loop, never inside this completion.
                  QTimer::singleShot(0, guard.data(), [guard, addresses, index, expected, done] {
                      guard->impl->refreshEndpoints(addresses, index + 1, expected, done);
                  });
              });
}

// Works in a fixed order: check the answer, write the new secrets, save the file that names them,
// then remove the old secrets. A failure before or during the save leaves the old entries in use.
void PrinterSupport::Impl::storeAccess(const QJsonObject& answer, const QJsonObject& request) {
    static const QStringList answerKeys = {"customerId", "installationId", "endpoint", "requestId",
                                           "serverId",   "expiresAt",      "entries"};
    static const QStringList entryKeys = {"accessId", "revision", "port", "credentials"};
    const QJsonValue entries = answer.value(QLatin1String("entries"));
    if (!hasOnlyKeys(answer, answerKeys) ||
        answer.value(QLatin1String("serverId")) != grant.value(QLatin1String("serverId")) ||
        !entries.isArray() || entries.toArray().size() > kMaxEntries) {
        unverified();
    }
    // The request id is new for each request, so an answer made for an earlier one fails here even
    // if the address is the same.
    for (const char* member : {"customerId", "installationId", "endpoint", "requestId"}) {
        if (answer.value(QLatin1String(member)) != request.value(QLatin1String(member))) {
            unverified();
        }
    }
    const QDateTime now = clock();
    const QDateTime expiresAt = parseUtcText(answer.value(QLatin1String("expiresAt")).toString());
    // At 12:00:00 by the local clock, an expiry of 12:05:01 is the latest accepted and 12:00:00
    // itself is already too old. The expiry limits only the answer and is not stored with the
    // entries.
    if (!expiresAt.isValid() || expiresAt <= now || expiresAt > now.addMSecs(kMaxExpiryMs)) {
        unverified();
    }

    // The file nests scope key, then address, then the list of entries.
    QJsonObject access = loadAccess();
    const QString scope = accessScopeKey(grant);
    QJsonObject scoped = access.value(scope).toObject();
    const QString endpoint = request.value(QLatin1String("endpoint")).toString();
    const QJsonArray old = scoped.value(endpoint).toArray();
    // A full scope still accepts new access for an address it already holds. Only an address that
    // would be number 1001 is refused.
    if (!scoped.contains(endpoint) && scoped.size() >= kMaxAddresses) {
        throwError(QStringLiteral("storage"), QStringLiteral("Printer access cache is full"));
    }

    QStringList written;
    try {
        QJsonArray stored;
        for (const QJsonValue& value : entries.toArray()) {
            const QJsonObject entry = value.toObject();
            if (!value.isObject() || !hasOnlyKeys(entry, entryKeys) ||
                !inRange(entry.value(QLatin1String("port")), 1, 65535) ||
                !inRange(entry.value(QLatin1String("revision")), 1, double(kMaxSafeInteger))) {
                unverified();
            }
            (void)unwrap(validatePrinterId(entry.value(QLatin1String("accessId"))));
            const QJsonObject given = entry.value(QLatin1String("credentials")).toObject();
            const QJsonObject checked = unwrap(
                validateSnmpCredentials(given, given.value(QLatin1String("version")).toString()));
            const QString name = kAccessPrefix + hexUuid();
            // Noted before the write, so the rollback also covers a write that fails partway.
            written.append(name);
            QByteArray text = QJsonDocument(checked).toJson(QJsonDocument::Compact);
            SecureBytes secret(text);
            wipeByteArray(text);
            // Any other result is refused, because access.json would outlive a secret that was not
            // kept persistently.
            if (unwrap(credentials.write(name, std::move(secret))) != QLatin1String("persistent")) {
                throwError(QStringLiteral("credentials-unavailable"),
                           QStringLiteral("Protected printer access could not be saved. Contact "
                                          "your administrator."));
            }
            stored.append(QJsonObject{{"credentialRef", name},
                                      {"port", entry.value(QLatin1String("port"))},
                                      {"accessId", entry.value(QLatin1String("accessId"))},
                                      {"revision", entry.value(QLatin1String("revision"))}});
        }
        // The list is replaced as a whole. An empty list is stored too, so the address stays among
        // storedAddresses and the next refresh asks for it again.
        scoped[endpoint] = stored;
        access[scope] = scoped;
        saveAccess(access);
    } catch (...) {
        // Results are ignored so that the first error is the one rethrown.
        for (const QString& name : written) (void)credentials.remove(name);
        throw;
    }
    // Only now does the file on disk no longer name these secrets. The new names are freshly
    // generated, so this loop does not touch them.
    for (const QJsonValue& entry : old) {
        const QString name = entry.toObject().value(QLatin1String("credentialRef")).toString();
        if (!name.isEmpty()) (void)credentials.remove(name);
    }
}

QStringList PrinterSupport::Impl::storedAddresses() const {
    if (grant.isEmpty()) return {};
    return loadAccess().value(accessScopeKey(grant)).toObject().keys();
}

// Without a grant the list is empty. One secret that cannot be read or checked fails the whole
// lookup, so the caller does not get a partial list.
Result<QJsonArray> PrinterSupport::credentialsFor(const QString& address) const {
    return guardStorage([&] {
        const Impl& self = *impl;
        if (self.grant.isEmpty()) return QJsonArray();
        const QString endpoint = unwrap(normalizePrinterAddress(address));
        const QJsonArray list = self.loadAccess()
                                    .value(accessScopeKey(self.grant))
                                    .toObject()
                                    .value(endpoint)
                                    .toArray();
        if (list.size() > kMaxEntries) unverified();
        QJsonArray result;
        for (const QJsonValue& value : list) {
            const QJsonObject entry = value.toObject();
            SecureBytes secret = unwrap(
                self.credentials.read(entry.value(QLatin1String("credentialRef")).toString()));
            // The raw byte array only points into the secret, so the secret must stay alive until
            // parsing is done.
            const QJsonObject stored = parseStoredObject(
                QByteArray::fromRawData(secret.data(), static_cast<qsizetype>(secret.size())));
            secret.clear();
            const QJsonObject checked = unwrap(
                validateSnmpCredentials(stored, stored.value(QLatin1String("version")).toString()));
            result.append(QJsonObject{{"port", entry.value(QLatin1String("port"))},
                                      {"credentials", checked}});
        }
        return result;
    });
}

}  // namespace orv
