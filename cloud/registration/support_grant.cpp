/*
 * Prepares printer support for a signed-in customer. The session token goes into the credential
 * store under a random reference, and support gets a grant that carries this reference instead of
 * the token itself.
 */
#include <QJsonDocument>
#include <QUuid>

#include "cloud/registration/registration_manager_impl.h"
#include "core/credential_store.h"
#include "storage/cloud_store.h"

namespace orv {

void RegistrationManager::preparePrinterSupport(const QJsonObject& params, Completion done) {
    impl->exclusive(std::move(done), [this, params](Completion done) {
        Impl& self = *impl;
        if (!self.support) return done(QJsonObject{{"available", false}});
        const QString customerId = params.value("customerId").toString();
        (void)self.customerSession(customerId);
        SelectionSession& session = *self.session;
        // The session keeps the reference, so a second call reuses the stored record instead of
        // writing another.
        if (session.supportGrantRef.isEmpty()) {
            session.supportGrantRef =
                "support_grant_" + QUuid::createUuid().toString(QUuid::WithoutBraces);
            QByteArray token = session.token.toByteArray();
            QByteArray record = QJsonDocument(QJsonObject{{"token", QString::fromUtf8(token)}})
                                    .toJson(QJsonDocument::Compact);
            SecureBytes bytes(record);
            // Wiped before the write, which may throw.
            wipeByteArray(token);
            wipeByteArray(record);
            (void)unwrap(self.credentials.write(session.supportGrantRef, std::move(bytes)));
        }
        SupportGrant grant;
        grant.origin = session.serverUrl.toString();
        grant.customerId = customerId;
        grant.installationId = unwrap(self.cloud.installationId());
        grant.generation = unwrap(self.cloud.state()).value("generation").toInteger(0);
        grant.tokenRef = session.supportGrantRef;
        // Passed on to storeSupportTrust when the manifest arrives. PrinterSupport::refresh turns
        // it to false for its own runs.
        grant.freshAuthentication = true;
        grant.networkEnabled = true;
        self.support->prepare(grant, std::move(done));
    });
}

}  // namespace orv
