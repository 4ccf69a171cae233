/*
 * Signs the registration out. The state is saved as signed out and the session token is queued for
 * revocation before the stored session record is removed. After that the session in memory is
 * dropped, printer support is reset and the revocation queue is retried. The whole run goes
 * through the registration's exclusive call.
 */
#include "cloud/registration/registration_manager_impl.h"
#include "core/credential_store.h"
#include "storage/cloud_store.h"

namespace orv {

namespace {

const QString kSessionRecord = QStringLiteral("cloud_selection_session");

}  // namespace

void RegistrationManager::logout(const QJsonObject&, Completion done) {
    impl->exclusive(std::move(done), [this](Completion done) {
        Impl& self = *impl;
        QUrl server;
        SecureBytes token;
        QDateTime expiresAt;
        // Without a session the token stays empty, so nothing is queued, but the remaining steps
        // still run.
        if (self.session) {
            server = self.session->serverUrl;
            token = self.session->token;
            expiresAt = self.session->expiresAt;
        }
        QJsonObject state = unwrap(self.cloud.state());
        state["enabled"] = false;
        state["nextSync"] = QJsonValue::Null;
        state["updateTargetSignedOut"] = true;
        if (token.size() > 0) {
            QByteArray bytes = token.toByteArray();
            try {
                self.queueRevocation(server, bytes, expiresAt);
            } catch (...) {
                // The plain copy is wiped here too, because the rethrow skips the wipe below.
                wipeByteArray(bytes);
                throw;
            }
            wipeByteArray(bytes);
        }
        (void)unwrap(self.cloud.saveState(state));
        self.authorityChangedMark = true;
        (void)unwrap(self.credentials.remove(kSessionRecord));
        self.dropSession(false);
        if (self.support) self.support->reset();
        self.retryRevocations();
        done(QJsonObject{{"loggedOut", true}});
    });
}

}  // namespace orv
