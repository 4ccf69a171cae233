#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"
#include "updates/installation/installer_config.h"

namespace orv::updates {

inline constexpr qsizetype kMaxHealthPermissionBytes = 8192;

// The update helper's permission {"operationId", "nonce"} for exactly this operation and nonce.
Result<QJsonObject> checkHealthPermission(const QByteArray& permission, const QString& operationId,
                                          const QString& nonce);

// The health report of the build that the update helper started for this operation: the
// operation record must name this process, this nonce and a health phase; then the storage health
// check runs against the installation's profile. Writes nothing.
Result<QJsonObject> runRestrictedHealth(const InstallerConfig& config, const QString& operationId,
                                        const QString& nonce, const QByteArray& permission);

}  // namespace orv::updates
