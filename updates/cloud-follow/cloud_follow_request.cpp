/*
 * Reduces a registration, a target and a release to one repeatable approval id.
 */
#include "updates/cloud-follow/cloud_follow_request.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>

#include "updates/cloud-follow/registration_binding.h"

namespace orv::updates {

QString cloudFollowRequestId(const QJsonObject& target, const QJsonObject& binding,
                             const QJsonObject& release) {
    // The order is part of the id, as swapping two entries changes the digest. The target's
    // issuedAt and expiresAt stay out, so a renewed target for the same version keeps its id.
    const QJsonArray parts{
        binding.value("installationId"), bindingFingerprint(binding), target.value("version"),
        target.value("channel"),         release.value("id"),         release.value("sha256")};
    const QByteArray text = QJsonDocument(parts).toJson(QJsonDocument::Compact);
    return "cloud-follow-" +
           QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

}  // namespace orv::updates
