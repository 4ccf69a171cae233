#pragma once

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

namespace orv {

// The catalogue carried by a signed envelope {"keyId", "payload", "signature"}, once the Ed25519
// signature under publicKeyPem verifies and the catalogue itself is valid.
[[nodiscard]] Result<QJsonObject> verifyCatalogEnvelope(const QJsonObject& envelope,
                                                        const QString& publicKeyPem,
                                                        const QString& keyId);

}  // namespace orv
