#pragma once

#include <memory>
#include <optional>

#include <QJsonObject>
#include <QJsonValue>

#include "core/clock.h"
#include "core/headers/result.h"

namespace orv {

class CloudStore;
class CredentialStore;

// The installation's support identity: one Ed25519 key pair, made on first use, whose private
// key lives only in persistent credential storage. Its signature proves that a printer access
// request comes from this installation. Main thread only.
class SupportIdentity {
public:
    SupportIdentity(CloudStore& cloud, CredentialStore& credentials, Clock clock);
    ~SupportIdentity();

    // {"publicKey": base64 of the raw public key}; unexpected failures are "storage".
    Result<QJsonObject> identity();
    // Without a request {"publicKey"}; with one the proof {"publicKey", "issuedAt",
    // "signature"} over the compact JSON array [serverId, customerId, installationId, endpoint,
    // requestId, issuedAt] of the grant's server id and the request's members. Throws
    // orv::Error.
    QJsonObject signRequest(const QJsonValue& serverId,
                            const std::optional<QJsonObject>& request = std::nullopt);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace orv
