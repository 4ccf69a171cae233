#pragma once

#include <optional>

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>

#include "core/headers/result.h"
#include "core/secure_bytes.h"

namespace orv {

// One upload batch sealed with AES-256-GCM under the 32-byte upload key, its identity
// ("version" 1, "serverId", "customerId", "collectorId", "keyId", "batchId") bound as associated
// data, with Base64 "nonce", "tag" and "ciphertext".
using SealedEnvelope = QJsonObject;

inline constexpr qsizetype kSealedSizeLimit = 0x800000;

// Every failure of either direction is "invalid-envelope" "Invalid encrypted payload or identity".
const Error& invalidEnvelopeError();

Result<QJsonObject> sealEnvelope(const SecureBytes& key, const QJsonObject& identity,
                                 const QJsonObject& payload);
// The payload object.
Result<QJsonObject> openEnvelope(const SecureBytes& key, const QJsonObject& envelope);

// Whether a sealing of this identity and payload under a 32-byte key can succeed at all: true
// when only the cipher or its random source could make it fail, which a later try may not meet.
bool canSealEnvelope(const QJsonObject& identity, const QJsonObject& payload);

// The compact JSON array [1, serverId, customerId, collectorId, keyId, batchId] of an identity or
// an envelope; empty when a field breaks its rule.
std::optional<QByteArray> envelopeAssociatedData(const QJsonObject& object);

// The bytes of a JSON string in canonical padded Base64 (it must encode back to the same text),
// of the required length when one is given.
std::optional<QByteArray> decodeCanonicalBase64(const QJsonValue& value,
                                                qsizetype requiredLength = -1);

}  // namespace orv
