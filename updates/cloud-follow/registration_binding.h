#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace orv::updates {

// A registration binding is the six-string object {installationId, serverUrl, serverId,
// collectorId, keyId, credentialRef} naming the registration a cloud-directed step belongs to.

// Not empty, already trimmed, at most 200 UTF-16 code units.
bool isBindingText(const QJsonValue& value);

// 64 lower-case hexadecimal digits identifying the registration, or "" when the binding is unfit:
// a serverUrl other than an HTTPS address in the validator's normal form, or another member that
// is not binding text.
QString bindingFingerprint(const QJsonObject& binding);

// The registration context (active, allowed, not signed out of update targets, fingerprinted
// binding) may direct updates.
bool isCloudFollowEligible(const QJsonObject& context);

// Whether the data directory's cloud database holds, or still partly shows, a registration; true
// when it cannot be read.
bool hasCloudRegistration(const QString& dataDirectory);

// The eligible registration's binding, else {}.
QJsonObject currentCloudBinding(const QString& dataDirectory);

}  // namespace orv::updates
