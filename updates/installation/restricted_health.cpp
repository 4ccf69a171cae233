/*
 * Lets a freshly started build check the profile's storage, but only as the exact process the
 * operation record expects. The permission is matched with the operation and nonce first, then the
 * record in the state directory is matched with both and with this process's identity. The
 * credential store is set up after all of these agree, so a refused run returns before it reaches
 * the profile's credentials.
 */
#include "updates/installation/restricted_health.h"

#include <unistd.h>

#include <QJsonDocument>

#include "core/credential_store.h"
#include "core/ipc_key.h"
#include "core/platform/protected_file_backend.h"
#include "updates/installation/process_identity.h"
#include "updates/installation/startup_checks.h"
#include "updates/installation/storage_health.h"
#include "updates/metadata/field_rules.h"

namespace orv::updates {

Result<QJsonObject> checkHealthPermission(const QByteArray& permission, const QString& operationId,
                                          const QString& nonce) {
    // The size limit comes before the parser sees the bytes, and the nonce must have 20 to 128
    // characters.
    if (permission.size() > kMaxHealthPermissionBytes || !isPlainId(operationId) ||
        nonce.size() < 20 || nonce.size() > 128) {
        return recoveryRequiredError();
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(permission, &error);
    const QJsonObject object = document.object();
    // Requiring exactly two members means that an additional field makes the permission invalid
    // instead of being ignored.
    if (error.error != QJsonParseError::NoError || !document.isObject() || object.size() != 2 ||
        object.value("operationId") != QJsonValue(operationId) ||
        object.value("nonce") != QJsonValue(nonce)) {
        return recoveryRequiredError();
    }
    return object;
}

Result<QJsonObject> runRestrictedHealth(const InstallerConfig& config, const QString& operationId,
                                        const QString& nonce, const QByteArray& permission) {
    auto permitted = checkHealthPermission(permission, operationId, nonce);
    if (!permitted.ok()) return permitted.error();
    // A missing record reads as an empty object; its id is then undefined and fails the comparison
    // below.
    auto read = readOwnedJsonFile(config.stateDirectory + "/operation.json");
    if (!read.ok()) return read.error();
    const QJsonObject operation = read.value();
    // Only a JSON true counts, so a missing value or the text "true" means no rollback.
    const bool rollback = operation.value("rollbackHealth") == QJsonValue(true);
    const QJsonValue phase = operation.value("phase");
    const QJsonValue helperPhase = operation.value("helperPhase");
    // "recovery-required" is accepted for a rollback run alone; a forward run must be in
    // "health-check". In both cases the helper must already have reached one of the two health
    // phases.
    if (operation.value("id") != permitted.value().value("operationId") ||
        permitted.value().value("nonce") != QJsonValue(nonce) ||
        operation.value("healthNonce") != QJsonValue(nonce) ||
        !(phase == QJsonValue("health-check") ||
          (phase == QJsonValue("recovery-required") && rollback)) ||
        !(helperPhase == QJsonValue("health-process-recorded") ||
          helperPhase == QJsonValue("health-permitted"))) {
        return recoveryRequiredError();
    }
    auto self = identifyProcess(static_cast<quint64>(::getpid()));
    if (!self.ok()) return self.error();
    // The whole identity is compared, executable and creationId included, so a process that merely
    // received the recorded pid again does not pass.
    if (operation.value("healthProcess") != QJsonValue(processIdentityJson(self.value()))) {
        return recoveryRequiredError();
    }
    // A rollback is checked against the build it returns to, "current"; otherwise the expected
    // build is "target".
    const HealthContext context{config.profileDirectory, operationId, nonce,
                                operation.value(rollback ? "current" : "target").toObject()};
    CredentialStore store(config.profileDirectory + "/credentials",
                          makeProtectedFileBackend(config.profileDirectory + "/credentials"));
    return verifyStorageHealth(context, store,
                               [&] { return loadIpcKey(config.profileDirectory, false); });
}

}  // namespace orv::updates
