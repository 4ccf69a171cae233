/*
 * Joins the stored cloud state with the credential it refers to and, if both describe the same
 * registration, answers the server address, collector id and token needed for sending reports.
 */
#include "service/reporting_binding.h"

#include <QJsonDocument>

#include "core/credential_store.h"
#include "core/secure_bytes.h"
#include "storage/cloud_store.h"

namespace orv {

Result<QJsonObject> loadReportingCloudBinding(const CloudStore& cloud,
                                              const CredentialStore& credentials) {
    const Result<QJsonObject> state = cloud.state();
    if (!state.ok()) return state.error();
    Result<SecureBytes> secret = credentials.read(state.value().value("credentialRef").toString());
    if (!secret.ok()) return secret.error();
    QJsonObject credential;
    {
        // Parsed in place: the only copy of the bytes is the wiped buffer.
        const SecureBytes bytes = std::move(secret).value();
        const QJsonDocument document = QJsonDocument::fromJson(
            QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())));
        if (!document.isObject()) return Error{"corrupt-data", "Invalid stored record"};
        // The object holds its own data, so it stays valid after the block ends and the raw bytes
        // are wiped.
        credential = document.object();
    }
    // The state and the credential are stored separately and can disagree. The first differing
    // field ends the call, so a token is not paired with the server address of another
    // registration.
    for (const char* key : {"collectorId", "customerId", "serverId", "keyId"}) {
        if (credential.value(key) != state.value().value(key)) {
            return Error{"reporting-unavailable", "Registration mismatch"};
        }
    }
    return QJsonObject{{"serverUrl", state.value().value("serverUrl")},
                       {"collectorId", credential.value("collectorId")},
                       {"token", credential.value("token")}};
}

}  // namespace orv
