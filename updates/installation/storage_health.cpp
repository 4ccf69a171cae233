/*
 * Proves that the running build can use a data directory by trying what it needs.
 * verifyStorageHealth() runs checkedHealth(), which compares the build identity and storage
 * version, reads the IPC key, opens both databases, checks their integrity and then their schema,
 * and last reads the secrets that the stored rows refer to. The helpers throw an Error at the
 * first failed check, and verifyStorageHealth() turns it into a Result. The schema checks can also
 * be called alone, and then the caller has to catch.
 */
#include "updates/installation/storage_health.h"

#include <sqlite3.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "core/ipc_protocol.h"
#include "core/sqlite.h"
#include "storage/cloud_store.h"
#include "storage/printers_schema.h"
#include "updates/installation/build_identity.h"
#include "updates/installation/startup_checks.h"

namespace orv::updates {

namespace {

void require(bool condition) {
    if (!condition) throw recoveryRequiredError();
}

QByteArray sql(const QString& text) { return text.toUtf8(); }

void requireOneRow(sqlite3* connection, const char* countQuery) {
    // count(*) gives a row even when nothing matches, so a missing record shows up as 0 and a
    // repeated one as 2 or more.
    require(queryInt64(connection, countQuery) == 1);
}

void quickCheck(sqlite3* connection) {
    StatementOwner statement = prepareStatement(connection, "PRAGMA quick_check");
    // An intact database yields the single row "ok"; otherwise the first row already describes a
    // problem, so one step is enough.
    require(stepStatement(statement) && columnText(statement, 0) == "ok");
}

QJsonObject storedObject(StatementOwner& statement) {
    QJsonParseError error;
    // Reads the current row, so the caller must have stepped to one. A bad record is reported as
    // corrupt-data, not as the recovery error of require().
    const QJsonDocument document = QJsonDocument::fromJson(columnBytes(statement, 0), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        throw Error{"corrupt-data", "Invalid stored record"};
    }
    return document.object();
}

QStringList credentialReferences(sqlite3* printers, sqlite3* cloud, CredentialStore& store) {
    QStringList references;
    StatementOwner printerReferences =
        prepareStatement(printers, "SELECT reference FROM native_credentials");
    while (stepStatement(printerReferences)) references.append(columnText(printerReferences, 0));
    StatementOwner states = prepareStatement(cloud, "SELECT value FROM cloud_state");
    while (stepStatement(states)) collectCredentialReferences(storedObject(states), references);
    StatementOwner installation =
        prepareStatement(cloud, "SELECT value FROM cloud_metadata WHERE key='installationId'");
    // The name of the update-report secret contains the installation id, so a missing or empty id
    // is refused.
    require(stepStatement(installation));
    const QString installationId = columnText(installation, 0);
    require(!installationId.isEmpty());
    StatementOwner email = prepareStatement(printers, "SELECT payload FROM email_settings");
    while (stepStatement(email)) {
        const QJsonValue username = storedObject(email).value("smtp").toObject().value("username");
        if (username.isString() && !username.toString().isEmpty()) {
            references.append("smtp/collector");
        }
    }
    // These two names need not appear in the stored rows, so the store itself is asked. With an
    // SMTP username set, smtp/collector is already required whatever its mode; without one it
    // counts only when persistent.
    for (const QString& name : {QString("smtp/collector"), "update-report/" + installationId}) {
        if (store.mode(name) == "persistent") references.append(name);
    }
    references.removeDuplicates();
    return references;
}

QJsonObject checkedHealth(const HealthContext& context, CredentialStore& store,
                          const IpcKeyReader& readKey) {
    const QJsonObject identity = buildIdentity();
    for (const char* key : {"version", "sourceCommit", "sequence"}) {
        require(context.expected.value(QLatin1String(key)) == identity.value(QLatin1String(key)));
    }
    auto storageVersion = readStorageVersion(context.dataDirectory);
    if (!storageVersion.ok()) throw storageVersion.error();
    // A missing or non-integer storageWriteVersion reads as 0 and is refused.
    require(storageVersion.value() == 2 &&
            context.expected.value("storageWriteVersion").toInteger(0) == 2);
    {
        auto key = readKey();
        if (!key.ok()) throw key.error();
        require(key.value().size() == 32);
    }  // the key's bytes are wiped here
    // Only success matters here: the nonce made is not used further, and the one returned below is
    // the caller's.
    auto nonce = makeRandomNonce();
    if (!nonce.ok()) throw nonce.error();

    const ConnectionOwner printers = openDatabase(context.dataDirectory + "/printers.sqlite", true);
    const ConnectionOwner cloud = openDatabase(context.dataDirectory + "/cloud.sqlite", true);
    quickCheck(printers.get());
    quickCheck(cloud.get());
    verifyStorageSchema(printers.get(), cloud.get());
    for (const QString& reference : credentialReferences(printers.get(), cloud.get(), store)) {
        auto secret = store.read(reference);
        if (!secret.ok()) throw secret.error();
        require(secret.value().size() > 0);
    }
    return {{"healthy", true},
            {"operationId", context.operationId},
            {"nonce", context.nonce},
            {"version", identity.value("version")},
            {"sourceCommit", identity.value("sourceCommit")}};
}

}  // namespace

// Names are used bare: SQLite reads a double-quoted name that matches no column as a text literal,
// so quoting would let a missing column pass.
void verifySchema(sqlite3* connection, const SchemaColumns& tables, const SchemaColumns& indexes) {
    for (const auto& [table, columns] : tables) {
        StatementOwner type =
            prepareStatement(connection, "SELECT type FROM sqlite_master WHERE name=?");
        bindValue(type, 1, table);
        // A view of the same name could answer the probe below, so the type is checked first.
        require(stepStatement(type) && columnText(type, 0) == "table");
        // Preparing the query makes SQLite resolve the column names, and LIMIT 0 keeps it from
        // returning rows. Extra columns in the table go unnoticed.
        StatementOwner probe = prepareStatement(
            connection, sql(QString("SELECT %1 FROM %2 LIMIT 0").arg(columns.join(","), table)));
        require(!stepStatement(probe));
    }
    for (const auto& [index, columns] : indexes) {
        StatementOwner info =
            prepareStatement(connection, sql(QString("PRAGMA index_info(%1)").arg(index)));
        // Column 2 of index_info is the column name, in index order. An unknown index gives no
        // rows, so the list stays empty and differs from an expected one that has columns.
        QStringList found;
        while (stepStatement(info)) found.append(columnText(info, 2));
        require(found == columns);
    }
    StatementOwner foreignKeys = prepareStatement(connection, "PRAGMA foreign_key_check");
    require(!stepStatement(foreignKeys));
}

void verifyStorageSchema(sqlite3* printers, sqlite3* cloud) {
    const SchemaLayout printersLayout = printersSchemaLayout();
    const SchemaLayout cloudLayout = cloudSchemaLayout();
    verifySchema(printers, printersLayout.tables, printersLayout.indexes);
    verifySchema(cloud, cloudLayout.tables, cloudLayout.indexes);
    requireOneRow(printers, "SELECT count(*) FROM native_metadata WHERE key='forwardingDropped'");
    requireOneRow(printers, "SELECT count(*) FROM email_metadata WHERE id=1");
    requireOneRow(cloud, "SELECT count(*) FROM cloud_metadata WHERE key='nativeDropped'");
}

void collectCredentialReferences(const QJsonValue& value, QStringList& list) {
    if (value.isArray()) {
        for (const QJsonValue& element : value.toArray())
            collectCredentialReferences(element, list);
        return;
    }
    if (!value.isObject()) return;
    const QJsonObject object = value.toObject();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {  // keys in order
        // For {"a": {"tokenRef": "x"}, "credentialRef": "y"} the list gains x, then y. A reference
        // key that holds an object or array is searched like other members, and an empty text adds
        // nothing.
        if ((it.key() == "credentialRef" || it.key() == "tokenRef") && it.value().isString() &&
            !it.value().toString().isEmpty()) {
            list.append(it.value().toString());
        } else {
            collectCredentialReferences(it.value(), list);
        }
    }
}

Result<QJsonObject> verifyStorageHealth(const HealthContext& context, CredentialStore& store,
                                        const IpcKeyReader& readKey) {
    try {
        return checkedHealth(context, store, readKey);
    } catch (const Error& error) {
        return error;
    }
}

}  // namespace orv::updates
