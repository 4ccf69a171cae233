#pragma once

#include <QJsonObject>
#include <QString>

namespace orv::updates {

// The request id of a cloud-directed approval: "cloud-follow-" and the hex SHA-256 of the compact
// JSON array [installationId, binding fingerprint, target version, target channel, release id,
// release sha256], so the same target, binding and release always ask for the same approval.
QString cloudFollowRequestId(const QJsonObject& target, const QJsonObject& binding,
                             const QJsonObject& release);

}  // namespace orv::updates
