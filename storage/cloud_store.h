#pragma once

#include <cstdint>
#include <memory>

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"
#include "storage/schema_layout.h"

namespace orv {

// The next sealed batch of one upload queue; both fields empty when the queue is empty.
struct QueuedEnvelope {
    QString id;
    QByteArray envelope;
};

// True when the value holds, at any depth, a member named like a secret ("token", "key", ...).
bool containsSecretField(const QJsonValue& value);

// The tables and indexes of cloud.sqlite.
SchemaLayout cloudSchemaLayout();

// Owner of cloud.sqlite: the public cloud state, the pending setup step, the installation identity
// and the outbox of sealed upload batches. Secrets never go into this file.
class CloudStore {
public:
    explicit CloudStore(const QString& path);  // throws orv::Error
    CloudStore(CloudStore&&) noexcept;
    CloudStore& operator=(CloudStore&&) noexcept;
    ~CloudStore();

    Result<QString> installationId() const;
    Result<QJsonObject> state() const;
    Result<QJsonObject> saveState(const QJsonObject& state);
    Result<QJsonObject> pending() const;
    Result<QJsonObject> savePending(const QJsonObject& operation);
    Result<QJsonObject> clearPending(const QString& requestId);
    Result<QJsonObject> commitRegistration(const QJsonObject& state, const QString& requestId);

    Result<QJsonObject> enqueue(const QJsonObject& envelope, const QString& created,
                                const QString& queueId);
    Result<QJsonObject> queued(const QString& batchId) const;
    Result<QueuedEnvelope> nextQueued(const QString& queueId) const;
    Result<QJsonObject> removeQueued(const QString& batchId);
    Result<QJsonObject> queueStats(const QString& queueId) const;
    Result<QJsonObject> outboxStats() const;
    Result<QJsonObject> trimOutbox(const QString& now, std::int64_t budget);

    // Read-only view of the current registration, safe beside a running collector.
    static Result<QJsonObject> registrationContext(const QString& dataDirectory);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
