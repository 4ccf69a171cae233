/*
 * Registers this collector with the cloud, recovers a registration, and resumes or cancels one
 * left unfinished. Enroll and recover save a pending record before they send it, and submit sends
 * such a record, so a lost reply or a restart leaves something that resume can send again. A
 * conflict on the first attempt leads through a lookup of the operation to one recovery. While a
 * record is pending, enroll and recover refuse to start another.
 */
#include <algorithm>
#include <optional>

#include <QUuid>

#include "cloud/registration/bounded_string.h"
#include "cloud/registration/path_segment.h"
#include "cloud/registration/registration_manager_impl.h"
#include "cloud/sync/upload_schedule.h"
#include "core/utc_time.h"
#include "storage/cloud_store.h"

namespace orv {

namespace {

constexpr int kRequestDeadlineMs = 5000;

QString newRequestId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

QString operationPath(const QString& requestId) {
    return "/api/collectors/operations/" + encodePathSegment(requestId);
}

// The session's token for one request; the copy is wiped when the request has taken it.
struct TokenCopy {
    // The destructor wipes these bytes, so the object must stay in scope until the request call
    // has returned.
    QByteArray bytes;
    explicit TokenCopy(const SecureBytes& token) : bytes(token.toByteArray()) {}
    ~TokenCopy() { wipeByteArray(bytes); }
};

}  // namespace

// Builds one text per binding and sorts them, so two selections compare equal whatever their
// order. Printer p1 with identity A bound to s9 gives p1, A and s9 joined by line breaks. In
// machine mode s9 is left out, because enroll fills printerId with the machine's uniqueId there.
QStringList selectionKeys(const QJsonArray& bindings, bool machineMode) {
    QStringList keys;
    for (const QJsonValue& entry : bindings) {
        QString key = entry["localPrinterId"].toString() + '\n' + entry["identity"].toString();
        if (!machineMode) key += '\n' + entry["printerId"].toString();
        keys.append(key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Uses only the schedule and lastUpload of the state, so a caller that changes the schedule must
// store it there first. A lastUpload that is not a string counts as no upload yet.
QString plannedNextSync(const QJsonObject& state, const QDateTime& now, double draw) {
    std::optional<QDateTime> lastUpload;
    if (state.value("lastUpload").isString()) {
        lastUpload = parseUtcText(state.value("lastUpload").toString());
    }
    return utcText(unwrap(nextSyncTime(now, state.value("schedule").toObject(), lastUpload, draw)));
}

void RegistrationManager::enroll(const QJsonObject& params, Completion done) {
    // The outer completion is moved into exclusive; the work must report through the inner done it
    // is handed.
    impl->exclusive(std::move(done), [this, params](Completion done) {
        Impl& self = *impl;
        const QJsonValue customerId = params.value("customerId");
        const SelectionSession& session = self.customerSession(customerId.toString());
        if (!unwrap(self.cloud.pending()).isEmpty()) {
            throwError("pending-setup", "Retry pending setup before changing selection");
        }
        // A machines array takes precedence over bindings when both are given.
        const bool machineMode = params.value("machines").isArray();
        QJsonValue selection = params.value("bindings");
        if (machineMode) {
            QJsonArray built;
            // Missing or malformed fields are carried along as they are; validateBindings below
            // rejects them.
            for (const QJsonValue& entry : params.value("machines").toArray()) {
                QJsonObject binding;
                binding["localPrinterId"] = entry["localPrinterId"];
                binding["printerId"] = entry["uniqueId"];
                binding["identity"] = entry["identity"];
                built.append(binding);
            }
            selection = built;
        }
        const QJsonArray bindings = self.validateBindings(selection);

        QJsonObject state = unwrap(self.cloud.state());
        const QString serverText = session.serverUrl.toString();
        // A registration on another server does not count as existing, so the request then names
        // no collector to replace.
        const bool existing = state.value("serverUrl") == QJsonValue(serverText) &&
                              !state.value("collectorId").toString().isEmpty();
        const bool signedOut = state.value("updateTargetSignedOut") == QJsonValue(true);
        // The stored registration can stay only if server, customer and user are the same and it
        // is active and allowed. The session must also be a selection session that needs no new
        // authentication, unless the state is marked signed out.
        const bool sameRegistration =
            existing &&
            (signedOut || (session.selectionSession && !self.reauthenticationRequired)) &&
            state.value("accessState") == QJsonValue("allowed") &&
            state.value("customerId") == customerId &&
            state.value("selectionUsername") == QJsonValue(session.username) &&
            state.value("status") == QJsonValue("active");
        // An unchanged selection needs no new enrolment. A signed-out registration is resumed, a
        // disabled one is switched on with a new plan, and one already enabled is left unwritten.
        if (sameRegistration && selectionKeys(bindings, machineMode) ==
                                    selectionKeys(state.value("bindings").toArray(), machineMode)) {
            if (signedOut) return self.resumeExisting(done, customerId.toString());
            (void)unwrap(credentials());
            if (state.value("enabled") != QJsonValue(true)) {
                state["enabled"] = true;
                state["nextSync"] = plannedNextSync(state, self.clock(), self.random());
                (void)unwrap(self.cloud.saveState(state));
                syncPrinterSupport();
            }
            return done(QJsonObject{{"unchanged", true}});
        }
        // An empty selection is accepted only for a collector already registered on this server.
        if (bindings.isEmpty() && !existing) {
            throwError("invalid-bindings", "Select printers before enrollment");
        }

        QJsonObject body{{"requestId", newRequestId()},
                         {"installationId", unwrap(self.cloud.installationId())},
                         {"customerId", customerId},
                         {"name", "ORV Harborlamp collector"},
                         {"bindings", bindings}};
        // The request carries machines in place of bindings, while the pending record below keeps
        // the bindings in both modes for the checks in submit and checkPrinterChange.
        if (machineMode) {
            body.remove("bindings");
            body["machines"] = params.value("machines");
            if (params.value("selectLocal") == QJsonValue(true)) body["selectLocal"] = true;
        }
        // Reading the credentials now makes a missing secret fail before a pending record is
        // saved; submit needs the old token from them.
        if (existing) {
            (void)unwrap(credentials());
            body["replacesCollectorId"] = state.value("collectorId");
        }
        // Saved before sending, with the request id inside, so resume repeats the same operation
        // instead of starting a second one. The previous token is not part of it.
        const QJsonObject pending{{"kind", "enroll"},
                                  {"url", serverText},
                                  {"customerId", customerId},
                                  {"bindings", bindings},
                                  {"input", body}};
        (void)unwrap(self.cloud.savePending(pending));
        self.submit(pending, done, 0);
    });
}

void RegistrationManager::recover(const QJsonObject&, Completion done) {
    impl->exclusive(std::move(done), [this](Completion done) {
        Impl& self = *impl;
        if (!unwrap(self.cloud.pending()).isEmpty()) {
            throwError("pending-setup", "Retry pending setup first");
        }
        const QJsonObject state = unwrap(self.cloud.state());
        const SelectionSession& session =
            self.customerSession(state.value("customerId").toString());
        // Recovery needs a known collector and a session on the server that registered it; another
        // server is refused before anything is saved.
        if (state.value("collectorId").toString().isEmpty() ||
            state.value("serverUrl") != QJsonValue(session.serverUrl.toString())) {
            throwError("wrong-server", "Sign in to the existing server to recover");
        }
        const QJsonObject pending{
            {"kind", "recover"},
            {"url", state.value("serverUrl")},
            {"customerId", state.value("customerId")},
            {"bindings", state.value("bindings")},
            {"input", QJsonObject{{"requestId", newRequestId()},
                                  {"collectorId", state.value("collectorId")},
                                  {"installationId", unwrap(self.cloud.installationId())}}}};
        (void)unwrap(self.cloud.savePending(pending));
        self.submit(pending, done, 0);
    });
}

void RegistrationManager::resume(const QJsonObject&, Completion done) {
    impl->exclusive(std::move(done), [this](Completion done) {
        const QJsonObject pending = unwrap(impl->cloud.pending());
        // An empty object stands for no record.
        if (pending.isEmpty()) throwError("no-pending", "No pending setup");
        // Attempt 0 again, so a resumed enrolment may still turn into a recovery after a conflict.
        impl->submit(pending, done, 0);
    });
}

void RegistrationManager::Impl::submit(const QJsonObject& pending, Completion done, int attempt) {
    // A record may be sent long after it was saved, so its bindings go through the resolver again
    // each time.
    if (resolver) (void)unwrap(resolver(pending.value("bindings").toArray()));
    const SelectionSession& signedIn = customerSession(pending.value("customerId").toString());
    if (pending.value("url") != QJsonValue(signedIn.serverUrl.toString())) {
        throwError("wrong-server", "Sign in to the pending setup server");
    }
    QJsonObject body = pending.value("input").toObject();
    QString path = "/api/collectors/enroll";
    if (pending.value("kind") == QJsonValue("recover")) {
        path = "/api/collectors/recover";
    } else if (!body.value("replacesCollectorId").toString().isEmpty()) {
        const QJsonObject current = unwrap(owner.credentials());
        // The registration may have changed since the record was saved; the token of another
        // collector must not be sent as the previous one.
        if (current.value("collectorId") != body.value("replacesCollectorId")) {
            throwError("stale-registration", "Previous registration changed");
        }
        // Only the request carries the previous token; the stored record never does.
        body["previousToken"] = current.value("token");
    }
    // The session can be dropped before the reply comes, so the server and token are copied for
    // the callback instead of being read from signedIn later.
    const QUrl server = signedIn.serverUrl;
    const SecureBytes token = signedIn.token;
    const TokenCopy sent(token);
    const QPointer<RegistrationManager> guard(&owner);
    // Sent once: a "busy" client is the caller's to retry, under the same request id.
    transport.request(HttpMethod::Post, server, path, sent.bytes, body,
                      [guard, pending, server, token, attempt, done](Result<QJsonObject> result) {
                          // The manager can be gone by the time the reply arrives; the callback
                          // then leaves it untouched.
                          if (!guard) return;
                          // The reply may come after submit has returned, outside the guard its
                          // caller had, so errors thrown by the handler need one here.
                          guardOperation(done, [&] {
                              guard->impl->handleSubmitReply(pending, server, token, attempt,
                                                             std::move(result), done);
                          });
                      });
}

void RegistrationManager::Impl::handleSubmitReply(const QJsonObject& pending, const QUrl& server,
                                                  const SecureBytes& token, int attempt,
                                                  Result<QJsonObject> result,
                                                  const Completion& done) {
    // Success goes on to applyRegistration. A 401 drops the session and is still reported. Only a
    // 409 on attempt 0 goes further, by asking the server about the operation. Other failures
    // leave the pending record as it is, ready for resume.
    if (result.ok()) return owner.applyRegistration(pending, result.value(), done);
    const Error error = result.error();
    if (error.code == QLatin1String("http-401")) dropSession(true);
    if (error.code != QLatin1String("http-409") || attempt != 0) return done(error);
    const QPointer<RegistrationManager> guard(&owner);
    const TokenCopy sent(token);
    request(
        HttpMethod::Get, server,
        operationPath(pending.value("input").toObject().value("requestId").toString()), sent.bytes,
        {}, done,
        [guard, pending, done](const QJsonObject& reply) {
            guard->impl->continueAsRecovery(pending, reply, done);
        },
        0, QDeadlineTimer(kRequestDeadlineMs));
}

void RegistrationManager::Impl::continueAsRecovery(const QJsonObject& pending,
                                                   const QJsonObject& reply,
                                                   const Completion& done) {
    // Only an explicit false together with a usable collector id allows recovery. A reply with
    // receiptAvailable false and collectorId c7 goes on to recover c7; an empty reply ends as
    // "http-409".
    if (reply.value("receiptAvailable") != QJsonValue(false) ||
        !isBoundedString(reply.value("collectorId"), 200)) {
        throwError("http-409", "Pending setup requires fresh authentication");
    }
    // Server, customer and bindings are kept; kind and input are replaced, with a new request id
    // for the separate operation. It is saved over the enrolment before sending, so a later resume
    // continues with the recovery.
    QJsonObject recovery = pending;
    recovery["kind"] = "recover";
    recovery["input"] = QJsonObject{{"requestId", newRequestId()},
                                    {"collectorId", reply.value("collectorId")},
                                    {"installationId", unwrap(cloud.installationId())}};
    (void)unwrap(cloud.savePending(recovery));
    // Attempt 1 makes another 409 final, so a conflict cannot loop between the lookup and submit.
    submit(recovery, done, 1);
}

void RegistrationManager::cancelPending(const QJsonObject&, Completion done) {
    impl->exclusive(std::move(done), [this](Completion done) {
        Impl& self = *impl;
        const QJsonObject pending = unwrap(self.cloud.pending());
        // Without a record there is nothing to cancel, whichever customer is signed in.
        if (pending.isEmpty()) throwError("wrong-server", "Sign in to cancel pending setup");
        // The server is asked to cancel, so the session must belong to the record's customer and,
        // below, to its server.
        const SelectionSession& session =
            self.customerSession(pending.value("customerId").toString());
        if (pending.value("url") != QJsonValue(session.serverUrl.toString())) {
            throwError("wrong-server", "Sign in to cancel pending setup");
        }
        // The id travels on to the reply handler, which clears the record under that id.
        const QString requestId = pending.value("input").toObject().value("requestId").toString();
        const TokenCopy sent(session.token);
        const QPointer<RegistrationManager> guard(this);
        self.request(
            HttpMethod::Post, session.serverUrl, operationPath(requestId) + "/cancel", sent.bytes,
            {}, done,
            [guard, requestId, done](const QJsonObject& reply) {
                guard->impl->handleCancelReply(requestId, reply, done);
            },
            0, QDeadlineTimer(kRequestDeadlineMs));
    });
}

void RegistrationManager::Impl::handleCancelReply(const QString& requestId,
                                                  const QJsonObject& reply,
                                                  const Completion& done) {
    // The local record is cleared only once the server has confirmed with exactly true; before
    // that it remains available for resume or another cancel.
    if (reply.value("cancelled") != QJsonValue(true)) {
        throwError("invalid-response", "Invalid cancellation response");
    }
    (void)unwrap(cloud.clearPending(requestId));
    // A remembered session survives the cancellation; any other is dropped.
    if (!session || !session->rememberedSession) dropSession(true);
    done(QJsonObject());
}

}  // namespace orv
