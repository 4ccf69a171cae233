#pragma once

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

namespace orv {

// Checks a server's signing identity (orv::SupportTrust); members beyond the checked ones are
// allowed.
bool isValidSupportTrust(const QJsonObject& trust);

// The server's stored signing identity when it is valid, else an empty object.
QJsonObject readSupportTrust(const QString& directory, const QString& serverKey);

// Stores a server's signing identity. Replacing the server id, key id or public key of a stored
// identity needs a fresh sign-in.
[[nodiscard]] Result<QJsonObject> storeSupportTrust(const QString& directory,
                                                    const QString& serverKey,
                                                    const QJsonObject& trust,
                                                    bool freshAuthentication);

}  // namespace orv
