#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"
#include "updates/installation/installer_config.h"

namespace orv::updates {

// The publisher signature appended to a signed program: the content, then "ORVSIG1\0", the raw
// 32-byte Ed25519 public key, the 64-byte signature over kPublisherDomain + SHA-256(content) +
// the content length (u64 big-endian), the content length again (u64 big-endian) and "ORVSIG1\0".
inline constexpr char kPublisherMagicText[] = "ORVSIG1";  // and its NUL
inline constexpr char kPublisherDomainText[] = "orv-publisher-v1";
inline const QByteArrayView kPublisherMagic{kPublisherMagicText, sizeof kPublisherMagicText};
inline const QByteArrayView kPublisherDomain{kPublisherDomainText, sizeof kPublisherDomainText};
inline constexpr qint64 kPublisherTrailerBytes = 8 + 32 + 64 + 8 + 8;

// What the signature covers for a content of that digest and length.
QByteArray publisherSignedMessage(const QByteArray& contentSha256, quint64 contentLength);

// "sha256:" + the lower-case hex SHA-256 of the key's DER SubjectPublicKeyInfo.
QString publisherPin(const QByteArray& rawPublicKey);

// {} when the release's "publisherPolicy" is qualified with the installation's pin and the
// program <directory>/<coreRelative> carries a publisher signature by the pinned key. Reads the
// file again on every call.
Result<QJsonObject> verifyPublisherPolicy(const QString& directory, const InstallerConfig& config,
                                          const QJsonObject& release);

}  // namespace orv::updates
