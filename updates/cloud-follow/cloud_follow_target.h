#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "core/headers/result.h"
#include "updates/metadata/release_record.h"

namespace orv::updates {

// The cloud's short-lived choice of release for one registration: exactly {"schema" 1,
// "serverId", "collectorId", "installationId", "keyId", "version", "revision", "channel",
// "issuedAt", "expiresAt" = issuedAt + 120,000}, at most 4,096 compact bytes.
using CloudFollowTarget = QJsonObject;

// A finite integral JSON number from 0 to 2^53 - 1.
bool isSafeInteger(const QJsonValue& value);

// The target itself when it is valid for the binding ("invalid-cloud-follow-target") and fresh at
// nowMs ("stale-cloud-follow-target").
Result<CloudFollowTarget> parseCloudFollowTarget(const QJsonObject& target,
                                                 const QJsonObject& binding, qint64 nowMs);

// The one release of the verified catalogue payload that the target names and the installed
// build may move to; refusals are cloudReleaseUnavailable errors.
Result<ReleaseRecord> matchCloudFollowRelease(const QJsonObject& catalog,
                                              const QJsonObject& installed,
                                              const CloudFollowTarget& target);

// The code with "Cloud release is unavailable".
Error cloudReleaseUnavailable(const QString& code);

}  // namespace orv::updates
