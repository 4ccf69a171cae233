#pragma once

#include <functional>

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include "core/credential_store.h"
#include "core/headers/result.h"
#include "core/secure_bytes.h"
#include "storage/schema_layout.h"

struct sqlite3;

namespace orv::updates {

// What the storage health check is asked to prove.
struct HealthContext {
    QString dataDirectory;
    QString operationId;   // empty at a normal start
    QString nonce;         // empty at a normal start
    QJsonObject expected;  // "version", "sourceCommit", "sequence", "storageWriteVersion"
};

// The data directory's existing local-IPC key, never created.
using IpcKeyReader = std::function<Result<SecureBytes>()>;

// Table or index name -> its columns; ordered by name, so they are checked in that order.
using SchemaColumns = orv::SchemaColumns;

// {"healthy": true, "operationId", "nonce", "version", "sourceCommit"} when the running build is
// the expected one and the data directory is usable by it: both databases intact, in this build's
// schema, and every key and secret the stored data names readable. Reads only.
Result<QJsonObject> verifyStorageHealth(const HealthContext& context, CredentialStore& store,
                                        const IpcKeyReader& readKey);

// Throws the first way either database differs from what this build writes.
void verifyStorageSchema(sqlite3* printers, sqlite3* cloud);

// Throws unless every table exists with at least its columns and every index has exactly its
// columns, in order, and no foreign key is violated.
void verifySchema(sqlite3* connection, const SchemaColumns& tables, const SchemaColumns& indexes);

// Appends every non-empty "credentialRef" and "tokenRef" text, depth first, keys in order.
void collectCredentialReferences(const QJsonValue& value, QStringList& list);

}  // namespace orv::updates
