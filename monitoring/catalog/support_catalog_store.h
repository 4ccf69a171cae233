#pragma once

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

namespace orv {

// A catalogue is stored for the server and still verifies under the identity it was installed
// with, which names the same server as the stored trust.
bool hasVerifiedStoredCatalog(const QString& directory, const QString& serverKey);

// The verified stored catalogue of the server, else the shipped one; never an error.
[[nodiscard]] Result<QJsonObject> effectiveSupportCatalog(const QString& directory,
                                                          const QString& serverKey);

// Verifies a downloaded envelope under the server's stored trust and stores it, refusing
// revisions that do not increase; returns the catalogue now in force.
[[nodiscard]] Result<QJsonObject> installSupportCatalog(const QString& directory,
                                                        const QString& serverKey,
                                                        const QJsonObject& envelope);

}  // namespace orv
