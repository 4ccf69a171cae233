/*
 * Turns a server's registration reply into the live registration. The reply is first checked
 * against the pending setup and the stored server identity; its credential is then written under a
 * name of its own, the bindings are resolved and the new state is committed. A failure on the way
 * removes the new credential again; success removes the old one, clears the reauthentication flag
 * and refreshes the printer support grant. That grant is withdrawn when the stored state no longer
 * backs it, which the check of stored credentials can bring about.
 */
#include <QCryptographicHash>
#include <QHash>
#include <QJsonDocument>
#include <QUuid>

#include "cloud/registration/bounded_string.h"
#include "cloud/registration/registration_manager_impl.h"
#include "core/credential_store.h"
#include "storage/cloud_store.h"

namespace orv {

namespace {

[[noreturn]] void untrusted() {
    throwError("invalid-registration",
               "Invalid collector registration response. Authenticate again.");
}

// Every requested binding comes back for the same local printer and identity, and, unless the
// server chose the printers, for the same server printer. Local printer ids are distinct within
// each validated array.
bool bindingsMatch(const QJsonArray& requested, const QJsonArray& returned, bool machineMode) {
    // Equal sizes plus distinct ids make the match one to one: with p1 requested and p1, p2
    // returned, the loop below would find p1 and miss the extra printer.
    if (requested.size() != returned.size()) return false;
    QHash<QString, QJsonObject> byPrinter;
    byPrinter.reserve(returned.size());
    for (const QJsonValue& got : returned) {
        const QJsonObject binding = got.toObject();
        byPrinter.insert(binding.value("localPrinterId").toString(), binding);
    }
    for (const QJsonValue& value : requested) {
        const QJsonObject wanted = value.toObject();
        const auto got = byPrinter.constFind(wanted.value("localPrinterId").toString());
        if (got == byPrinter.constEnd() || got->value("identity") != wanted.value("identity") ||
            (!machineMode && got->value("printerId") != wanted.value("printerId"))) {
            return false;
        }
    }
    return true;
}

// Exactly 32 bytes, spelt the one way standard base64 with padding spells them.
bool isCanonicalKey(const QJsonValue& value) {
    if (!value.isString()) return false;
    const QByteArray text = value.toString().toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // 32 bytes give 43 base64 characters and one "=". Encoding the decoded bytes again and
    // comparing rules out every other spelling of the same key.
    const bool canonical = decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok &&
                           decoded.decoded.size() == 32 && decoded.decoded.toBase64() == text;
    wipeByteArray(decoded.decoded);
    return canonical;
}

// Ties the reply to the customer of the pending setup and sets the limits, 200 for ids and 4096
// for the token; resumeExisting puts the same 4096 on the stored token.
bool isTrusted(const QJsonObject& reply, const QJsonObject& pending) {
    return reply.value("customerId") == pending.value("customerId") &&
           reply.value("status") == QJsonValue("active") &&
           isBoundedString(reply.value("collectorId"), 200) &&
           isBoundedString(reply.value("serverId"), 200) &&
           isBoundedString(reply.value("keyId"), 200) &&
           isBoundedString(reply.value("token"), 4096) && isCanonicalKey(reply.value("key"));
}

// The name of the entry "name" for the printer: the last machine entry of that printer naming
// one, else the printer's id.
QString printerName(const QJsonArray& machines, const QString& localPrinterId) {
    QString name = localPrinterId;
    for (const QJsonValue& machine : machines) {
        if (machine["localPrinterId"] == QJsonValue(localPrinterId) &&
            !machine["name"].toString().isEmpty()) {
            name = machine["name"].toString();
        }
    }
    return name;
}

}  // namespace

void RegistrationManager::applyRegistration(const QJsonObject& pending, const QJsonObject& reply,
                                            Completion done) {
    guardOperation(done, [&] { impl->apply(pending, reply, done); });
}

void RegistrationManager::Impl::apply(const QJsonObject& pending, const QJsonObject& reply,
                                      const Completion& done) {
    const QJsonObject input = pending.value("input").toObject();
    const QString requestId = input.value("requestId").toString();
    // An array of machines means the server chose the printers, so the returned bindings are kept;
    // otherwise the requested ones are.
    const bool machineMode = input.value("machines").isArray();
    const QJsonArray requested = validateBindings(pending.value("bindings"));
    const QJsonArray returned = validateBindings(reply.value("bindings"));
    const QJsonArray bindings = machineMode ? returned : requested;

    QJsonObject state = unwrap(cloud.state());
    if (!bindingsMatch(requested, returned, machineMode) || !isTrusted(reply, pending)) {
        untrusted();
    }
    const QJsonValue url = pending.value("url");
    // A server already known at this URL must keep its serverId. A different URL, or a state with
    // no serverId yet, skips this test.
    const bool sameServer = state.value("serverUrl") == url;
    if (sameServer && !state.value("serverId").toString().isEmpty() &&
        reply.value("serverId") != state.value("serverId")) {
        throwError("server-identity", "Cloud server identity changed");
    }
    // The queue follows the collector: the same one keeps its queueId and thus what is queued
    // under it, another gets a fresh UUID.
    const bool sameCollector =
        sameServer && reply.value("collectorId") == state.value("collectorId");
    const QString queueId = sameCollector ? state.value("queueId").toString()
                                          : QUuid::createUuid().toString(QUuid::WithoutBraces);

    // A name of its own for every apply: until the commit the live registration keeps its
    // credential, and a refused apply leaves nothing behind.
    const QString name =
        "cloud_" +
        QString::fromLatin1(
            QCryptographicHash::hash(
                (queueId + ':' + reply.value("keyId").toString() + ':' + requestId).toUtf8(),
                QCryptographicHash::Sha256)
                .toHex());
    // The reply carries token and key in plain text, so this buffer is wiped once secret is built.
    QByteArray text = QJsonDocument(reply).toJson(QJsonDocument::Compact);
    SecureBytes secret(text);
    wipeByteArray(text);
    const QString mode = unwrap(credentials.write(name, std::move(secret)));
    try {
        // Inside the try, so that a refusal by the resolver also removes the credential just
        // written.
        if (resolver) (void)unwrap(resolver(bindings));

        const QDateTime now = clock();
        const QString previousRef = state.value("credentialRef").toString();
        QString customerName;
        // The customer's name comes from the session, which may be dropped further down; without a
        // session the name stays empty.
        if (session) {
            for (const QJsonValue& customer : session->customers) {
                if (customer["id"] == reply.value("customerId")) {
                    customerName = customer["name"].toString();
                }
            }
        }
        QJsonArray printers;
        const QJsonArray machines = input.value("machines").toArray();
        for (const QJsonValue& binding : bindings) {
            const QString localId = binding["localPrinterId"].toString();
            printers.append(QJsonObject{{"localPrinterId", localId},
                                        {"name", printerName(machines, localId)},
                                        {"identity", binding["identity"]}});
        }
        state["enabled"] = true;
        state["serverUrl"] = url;
        for (const char* key : {"customerId", "collectorId", "serverId", "keyId"}) {
            state[key] = reply.value(key);
        }
        state["queueId"] = queueId;
        state["status"] = "active";
        state["accessState"] = "allowed";
        state["bindings"] = bindings;
        state["selectionSavedAt"] = utcText(now);
        state["selectionUsername"] = session ? session->username : QString();
        state["selectionCustomerName"] = customerName;
        state["selectionPrinters"] = printers;
        state["pendingAppends"] = QJsonArray();
        state["credentialRef"] = name;
        state["credentialMode"] = mode;
        state["updateTargetSignedOut"] = false;
        // Sync history belongs to a collector. A new one starts with none and with its next sync
        // due now, while a renewed one keeps its times.
        if (!sameCollector) {
            state["lastSync"] = QJsonValue::Null;
            state["nextSync"] = utcText(now);
            state["lastUpload"] = QJsonValue::Null;
            state["lastAttempt"] = QJsonValue::Null;
            state["lastErrorCode"] = QJsonValue::Null;
        }
        state["retryAt"] = QJsonValue::Null;
        state["failures"] = 0;
        state["error"] = QJsonValue::Null;
        // Raised by each apply: 4 becomes 5, and a state without it gets 1. finishResume compares
        // it, so a resume begun before this commit is refused.
        state["generation"] = state.value("generation").toInteger(0) + 1;
        (void)unwrap(cloud.commitRegistration(state, requestId));
        // Waits for the commit, because until then the stored state still points at the old
        // credential. Applying the same request again can give the same name, which must then be
        // kept.
        if (!previousRef.isEmpty() && previousRef != name) {
            // What is left of an old credential is found by no one.
            (void)credentials.remove(previousRef);
        }
    } catch (...) {
        (void)credentials.remove(name);
        throw;
    }
    // Cleared first, because syncPrinterSupport resets the grant while it is set. The mark must
    // precede done, since the completion made in exclusive reads it to emit authorityChanged.
    reauthenticationRequired = false;
    authorityChangedMark = true;
    // Drops the session, with its stored record, unless selectionSession is set; with no session a
    // leftover record is still removed.
    if (!session || !session->selectionSession) dropSession(true);
    owner.syncPrinterSupport();
    done(QJsonObject());
}

// Just stores the pointer; the grant follows at the next syncPrinterSupport, as in startUp. Null
// turns the syncing off.
void RegistrationManager::setPrinterSupport(SupportPart* support) { impl->support = support; }

void RegistrationManager::syncPrinterSupport() {
    Impl& self = *impl;
    if (!self.support) return;
    const QJsonObject state = unwrap(self.cloud.state());
    // Less strict than isHealthy: accessState need only differ from reauth-required, and
    // remoteUploadsEnabled plays no part.
    if (self.reauthenticationRequired || state.value("status") != QJsonValue("active") ||
        state.value("accessState") == QJsonValue("reauth-required") ||
        state.value("credentialRef").toString().isEmpty()) {
        self.support->reset();
        return;
    }
    SupportGrant grant;
    grant.origin = state.value("serverUrl").toString();
    grant.serverId = state.value("serverId").toString();
    grant.customerId = state.value("customerId").toString();
    grant.installationId = unwrap(self.cloud.installationId());
    grant.generation = state.value("generation").toInteger(0);
    grant.tokenRef = state.value("credentialRef").toString();
    grant.freshAuthentication = false;
    // A registration that is switched off still yields a grant, with networkEnabled false.
    grant.networkEnabled = state.value("enabled").toBool(false);
    self.support->setGrant(grant);
}

// A registration whose credential cannot be read is kept but marked, which closes the monitoring
// gate, the forwarding route and the grant. With no collectorId there is nothing to check.
void RegistrationManager::Impl::checkStoredRegistration() {
    QJsonObject state = unwrap(cloud.state());
    if (state.value("collectorId").toString().isEmpty() || owner.credentials().ok()) return;
    state["credentialMode"] = "unavailable";
    state["accessState"] = "reauth-required";
    state["retryAt"] = QJsonValue::Null;
    state["error"] = "Cloud credentials unavailable. Authenticate again to recover.";
    (void)unwrap(cloud.saveState(state));
}

}  // namespace orv
