/*
 * Reads the current cloud registration straight from cloud.sqlite, without a CloudStore instance.
 * The directory and the database files are checked before anything is opened. Then the saved state
 * and the installation identity are read inside one transaction and reshaped into a binding plus a
 * few status members.
 */
#include <QJsonValue>

#include "core/headers/guard.h"
#include "core/platform/ownership.h"
#include "core/server_url.h"
#include "core/sqlite.h"
#include "core/stored_object.h"
#include "storage/cloud_store.h"

namespace orv {
namespace {

// A missing member would read as undefined, and QJsonObject drops undefined members. Null keeps
// the key present in the result.
QJsonValue memberOrNull(const QJsonObject& object, const char* name) {
    return object.contains(name) ? object.value(name) : QJsonValue(QJsonValue::Null);
}

}  // namespace

Result<QJsonObject> CloudStore::registrationContext(const QString& dataDirectory) {
    return guardStorage([&] {
        const QJsonObject verified = unwrap(ensurePrivateDirectory(dataDirectory, false));
        if (verified.value("directory").toString() != dataDirectory) {
            throwError("local-ownership", "Protected profile required");
        }
        const QString path = dataDirectory + "/cloud.sqlite";
        // The empty suffix stands for the database itself. The write-ahead log can hold committed
        // rows that the main file lacks, so it is checked as well.
        for (const char* suffix : {"", "-wal", "-shm"}) unwrap(verifyPrivateFile(path + suffix));

        DatabaseConnection database{openDatabase(path, true)};
        // Both reads below see the same snapshot, so the state and the identity belong together
        // even if another connection writes in between.
        executeSql(database.get(), "BEGIN");
        QJsonObject state;
        {
            StatementOwner row = prepareStatement(
                database.get(),
                "SELECT value FROM cloud_state WHERE id=1 AND length(CAST(value AS BLOB))<=32768");
            // A row of up to 32768 bytes is parsed, a larger one is an error, and only a missing
            // row means disconnected. The cast to BLOB makes the limit count bytes, not
            // characters.
            if (stepStatement(row)) {
                state = parseStoredObject(columnBytes(row, 0));
            } else if (queryInt64(database.get(), "SELECT COUNT(*) FROM cloud_state WHERE id=1") >
                       0) {
                throwError("registration-unavailable", "Current registration unavailable");
            } else {
                state = {{"status", "disconnected"}};
            }
        }
        QString installationId;
        {
            StatementOwner row = prepareStatement(database.get(),
                                                  "SELECT value FROM cloud_metadata WHERE "
                                                  "key='installationId' AND length(value)<=200");
            if (stepStatement(row)) installationId = columnText(row, 0);
            // A missing, overlong or empty identity all end here, as each leaves the string empty.
            if (installationId.isEmpty()) {
                throwError("registration-unavailable", "Installation identity unavailable");
            }
        }

        QJsonValue serverUrl = memberOrNull(state, "serverUrl");
        if (serverUrl.isString()) {
            const Result<QUrl> normalised = validateServerUrl(serverUrl.toString(), false);
            // An address that fails validation is passed on as it was stored.
            if (normalised.ok()) serverUrl = QString::fromUtf8(normalised.value().toEncoded());
        }
        const QJsonObject binding{
            {"installationId", installationId},
            {"serverUrl", serverUrl},
            {"serverId", memberOrNull(state, "serverId")},
            {"collectorId", memberOrNull(state, "collectorId")},
            {"keyId", memberOrNull(state, "keyId")},
            {"credentialRef", memberOrNull(state, "credentialRef")},
        };
        // Only a stored boolean true counts as signed out; a missing member or the text "true"
        // gives false.
        const QJsonValue signedOut = state.value("updateTargetSignedOut");
        const QJsonObject context{
            {"binding", binding},
            {"status", memberOrNull(state, "status")},
            {"accessState", memberOrNull(state, "accessState")},
            {"signedOut", signedOut.isBool() && signedOut.toBool()},
            {"generation", memberOrNull(state, "generation")},
        };
        executeSql(database.get(), "COMMIT");
        return context;
    });
}

}  // namespace orv
