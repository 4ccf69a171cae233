/*
 * Resumes a registration marked updateTargetSignedOut without enrolling again, by asking the
 * server whether the collector behind the stored token is active. resumeExisting records the
 * binding, generation and session token before the request; finishResume compares them with what
 * holds when the reply arrives, since they can change in between. Only then is the stored state
 * enabled, the change marked for authorityChanged and the support grant refreshed.
 */
#include "cloud/registration/bounded_string.h"
#include "cloud/registration/registration_manager_impl.h"
#include "core/server_url.h"
#include "storage/cloud_store.h"

namespace orv {

namespace {

// Limits how long request goes on retrying a busy transport; it does not cut short a call under
// way.
constexpr int kCheckDeadlineMs = 5000;

}  // namespace

// A snapshot to be compared as a whole: one changed member, such as a new credentialRef, makes two
// bindings differ. An invalid server URL throws.
QJsonObject RegistrationManager::Impl::registrationBinding() const {
    const QJsonObject state = unwrap(cloud.state());
    const QUrl server =
        unwrap(validateServerUrl(state.value("serverUrl").toString(), allowLoopbackHttp));
    return {{"installationId", unwrap(cloud.installationId())},
            {"serverUrl", server.toString(QUrl::FullyEncoded)},
            {"serverId", state.value("serverId").toString()},
            {"collectorId", state.value("collectorId").toString()},
            {"keyId", state.value("keyId").toString()},
            {"credentialRef", state.value("credentialRef").toString()}};
}

void RegistrationManager::Impl::resumeExisting(Completion done, const QString& customerId) {
    const QJsonObject binding = registrationBinding();
    const QJsonValue generation = unwrap(cloud.state()).value("generation");
    const SecureBytes sessionToken = session ? session->token : SecureBytes();
    const QJsonObject credential = unwrap(owner.credentials());
    if (!isBoundedString(credential.value("token"), 4096)) {
        throwError("credentials-unavailable", "Cloud registration credentials unavailable");
    }
    QByteArray token = credential.value("token").toString().toUtf8();
    // The reply may come after the manager is destroyed; the guard then drops it.
    const QPointer<RegistrationManager> guard(&owner);
    request(
        HttpMethod::Post, QUrl(binding.value("serverUrl").toString()), "/api/collectors/check",
        token, {}, done,
        [guard, done, binding, generation, sessionToken, customerId](const QJsonObject& reply) {
            if (!guard) return;
            guard->impl->finishResume(done, reply, binding, generation, sessionToken, customerId);
        },
        0, QDeadlineTimer(kCheckDeadlineMs));
    wipeByteArray(token);
}

void RegistrationManager::Impl::finishResume(const Completion& done, const QJsonObject& reply,
                                             const QJsonObject& binding,
                                             const QJsonValue& generation,
                                             const SecureBytes& sessionToken,
                                             const QString& customerId) {
    const SelectionSession& current = customerSession(customerId);
    // The lock kept other setup out, but the session may still have ended or been replaced.
    if (!(current.token == sessionToken) ||
        current.serverUrl.toString(QUrl::FullyEncoded) != binding.value("serverUrl").toString()) {
        throwError("authentication-required",
                   "Authenticate again before resuming Cloud registration");
    }
    // Read again rather than captured, so changes made during the request are kept when the state
    // is saved back.
    QJsonObject state = unwrap(cloud.state());
    if (registrationBinding() != binding || state.value("generation") != generation ||
        state.value("customerId") != QJsonValue(customerId) ||
        state.value("updateTargetSignedOut") != QJsonValue(true)) {
        throwError("registration-changed", "Cloud registration changed during resume");
    }
    if (reply.value("status") != QJsonValue("active")) {
        throwError("cloud-disabled", "Cloud registration is not active");
    }
    // A registration still enabled keeps its planned sync; only one being switched back on gets a
    // new time.
    if (state.value("enabled") != QJsonValue(true)) {
        state["nextSync"] = plannedNextSync(state, clock(), random());
    }
    state["enabled"] = true;
    state["updateTargetSignedOut"] = false;
    (void)unwrap(cloud.saveState(state));
    authorityChangedMark = true;
    // Reads the stored state, so it has to follow saveState.
    owner.syncPrinterSupport();
    done(QJsonObject{{"unchanged", true}, {"resumed", true}});
}

}  // namespace orv
