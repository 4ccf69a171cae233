#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

namespace orv::updates {

// The root of every update decision: the distribution server's https origin and the Ed25519 keys
// that may sign its metadata. A rotation raises the generation by one.
struct Trust {
    qint64 generation = 0;
    QString origin;
    QJsonArray keys;  // {"id", "publicKeyPem"} objects, exactly as received
};

// The JSON form {"origin", "generation", "keys"} as a trust; throws Invalid (library-internal).
Trust parseTrust(const QJsonObject& object);

// The same check as a result: "verification-failed" / "Invalid update protocol".
Result<Trust> readTrust(const QJsonObject& object);

QJsonObject trustToJson(const Trust& trust);

// The trust after each transition of a transitions response {"transitions": [...]}, oldest
// first, or `current` when there is none. Nothing of a chain that fails anywhere is returned.
Result<Trust> applyTrustTransitions(const QByteArray& response, const Trust& current);

// One step: the next trust carried by a transition envelope that a key of `current` signed,
// with the same origin, a higher generation and at least one key kept.
Result<Trust> verifyTrustTransition(const QByteArray& envelope, const Trust& current);

}  // namespace orv::updates
