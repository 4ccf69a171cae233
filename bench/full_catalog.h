#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include "updates/metadata/trust.h"

namespace orv::bench {

// A channel catalogue (sequence 5) whose payload fills the payload cap with collector releases
// of this build's target, signed by a fresh Ed25519 key "k1" that the trust (generation 1, the
// given origin) holds.
struct FullCatalog {
    updates::Trust trust;
    QByteArray envelope;
    QByteArray message;  // label + payload
    QByteArray payload;
    QByteArray signature;
    QByteArray publicPem;
    int releases = 0;
};

FullCatalog makeFullCatalog(const QString& origin, qint64 issuedAt);

// The same for the releases given.
FullCatalog signCatalog(const QString& origin, qint64 issuedAt, const QJsonArray& releases);

// A valid collector release of this build's target: version 1.<index>.0, sequence index + 2.
QJsonObject benchRelease(int index);

}  // namespace orv::bench
