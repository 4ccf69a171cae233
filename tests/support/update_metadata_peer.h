#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

namespace orv::test {

// The update metadata peer (tests/peers/update_metadata.py): signs with Python's cryptography, so
// what the library accepts was made by another implementation. One request object, or an array
// answered by an array; a failing peer fails the test and answers null.
QJsonValue metadataPeer(const QJsonValue& request);

struct PeerKey {
    QString id;
    QString privatePem;
    QString publicPem;

    QJsonObject signer() const { return {{"id", id}, {"privatePem", privatePem}}; }
};

// Fresh Ed25519 keys (or another type the peer knows), one per id, in one peer call.
QList<PeerKey> makeKeys(const QStringList& ids, const QString& type = "ed25519");

inline constexpr char kTestOrigin[] = "https://updates.example.test";

// The JSON form of a trust holding these keys, in the order given.
QJsonObject trustJson(const QList<PeerKey>& keys, qint64 generation,
                      const QString& origin = kTestOrigin);

// A valid release of this build's product and target, with members replaced or removed.
QJsonObject peerRelease(const QJsonObject& set = {}, const QJsonObject& compatibility = {},
                        const QStringList& remove = {});

// A signed envelope object over the payload, with a label the peer knows ("catalog",
// "transition", "catalog-without-nul", "payload-only").
QJsonObject peerEnvelope(const QString& label, const PeerKey& signer, const QByteArray& payload);

QByteArray compact(const QJsonObject& object);

}  // namespace orv::test
