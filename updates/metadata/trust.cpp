/*
 * Reads a trust and moves it forward through signed transitions. parseTrust is the common gate,
 * which the starting trust and each trust carried by an envelope must pass. verifiedTransition
 * checks one envelope against the current trust, and applyTrustTransitions chains those steps,
 * each accepted trust verifying the next envelope. The functions that return a Result turn a
 * thrown Invalid into a failure.
 */
#include "updates/metadata/trust.h"

#include <QJsonDocument>
#include <QSet>
#include <QUrl>

#include "updates/metadata/field_rules.h"
#include "updates/metadata/signed_envelope.h"

namespace orv::updates {

namespace {

// A full chain fits: 16 transitions of 24000 bytes make 384000, which leaves 16000 for the JSON
// around them.
constexpr qsizetype kMaxTransitionsResponseBytes = 400000;
constexpr qsizetype kMaxTransitionBytes = 24000;
constexpr qsizetype kMaxTransitions = 16;
constexpr qsizetype kMaxTrustKeys = 16;

// Already in normal form, so two origins compare as plain text.
bool isOrigin(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    // A trailing slash, a written-out port 443 or an upper-case host is refused, because each
    // would be a second spelling of the same origin and break the plain comparison in
    // verifiedTransition.
    return url.isValid() && url.scheme() == "https" && !url.host(QUrl::FullyDecoded).isEmpty() &&
           url.userInfo().isEmpty() && url.path().isEmpty() && !url.hasQuery() &&
           !url.hasFragment() && url.port() != 443 && url.toString() == text;
}

Trust verifiedTransition(const QByteArray& envelope, const Trust& current) {
    const QByteArray payload = verifyEnvelope(envelope, current, kTransitionLabel);
    Trust next = parseTrust(parseJsonObject(payload));
    // A higher generation is enough here, so a single step may go from 3 to 5;
    // applyTrustTransitions adds the rule that none is skipped.
    if (next.generation <= current.generation || next.origin != current.origin) throw Invalid{};
    for (const QJsonValue& kept : current.keys) {
        const QJsonObject keptKey = kept.toObject();
        // The decoded keys are compared, not the PEM texts, so different line breaks do not
        // matter. The id must match as well: the same key under a new id does not count as kept.
        const QByteArray keptDer = ed25519PublicKeyDer(keptKey.value("publicKeyPem").toString());
        for (const QJsonValue& candidate : next.keys) {
            const QJsonObject key = candidate.toObject();
            if (key.value("id").toString() == keptKey.value("id").toString() &&
                ed25519PublicKeyDer(key.value("publicKeyPem").toString()) == keptDer) {
                return next;
            }
        }
    }
    // No key was carried over. Replacing the whole set therefore takes at least two steps, one
    // that adds new keys and a later one that drops the old.
    throw Invalid{};
}

}  // namespace

Trust parseTrust(const QJsonObject& object) {
    requireExactKeys(object, {"origin", "generation", "keys"});
    Trust trust;
    trust.origin = readText(object.value("origin"), 2048);
    if (!isOrigin(trust.origin)) throw Invalid{};
    trust.generation = readInteger(object.value("generation"), 0, kMaxInteger);
    const QJsonValue keys = object.value("keys");
    if (!keys.isArray() || keys.toArray().isEmpty() || keys.toArray().size() > kMaxTrustKeys) {
        throw Invalid{};
    }
    QSet<QString> ids;
    for (const QJsonValue& element : keys.toArray()) {
        const QJsonObject key = readObject(element);
        requireExactKeys(key, {"id", "publicKeyPem"});
        const QString id = readPlainId(key.value("id"));
        // verifyEnvelope stops at the first key with the wanted id, so a second one under that id
        // would never be tried.
        if (ids.contains(id)) throw Invalid{};
        ids.insert(id);
        const QJsonValue pem = key.value("publicKeyPem");
        if (!pem.isString() || pem.toString().size() > 1024 ||
            ed25519PublicKeyDer(pem.toString()).isEmpty()) {
            throw Invalid{};
        }
    }
    trust.keys = keys.toArray();
    return trust;
}

Result<Trust> readTrust(const QJsonObject& object) {
    try {
        return parseTrust(object);
    } catch (const Invalid&) {
        return invalidProtocol();
    }
}

QJsonObject trustToJson(const Trust& trust) {
    return {{"origin", trust.origin},
            {"generation", QJsonValue(trust.generation)},
            {"keys", trust.keys}};
}

Result<Trust> applyTrustTransitions(const QByteArray& response, const Trust& current) {
    try {
        if (response.size() > kMaxTransitionsResponseBytes) throw Invalid{};
        const QJsonObject object = parseJsonObject(response);
        requireExactKeys(object, {"transitions"});
        const QJsonValue transitions = object.value("transitions");
        if (!transitions.isArray() || transitions.toArray().size() > kMaxTransitions) {
            throw Invalid{};
        }
        // The starting trust is checked even when the list is empty, so an invalid one fails
        // instead of being handed back.
        Trust trust = parseTrust(trustToJson(current));
        for (const QJsonValue& element : transitions.toArray()) {
            // verifyEnvelope takes bytes, so the object is written out again. The signature covers
            // the label and the decoded payload, not the envelope's own text, so the new layout
            // does not affect it.
            const QByteArray envelope =
                QJsonDocument(readObject(element)).toJson(QJsonDocument::Compact);
            if (envelope.size() > kMaxTransitionBytes) throw Invalid{};
            Trust next = verifiedTransition(envelope, trust);
            // From generation 3 the chain must run 4, 5, 6; a gap fails the whole response.
            if (next.generation != trust.generation + 1) throw Invalid{};
            // The next envelope must be signed by a key of this new trust, so the transitions
            // cannot be taken in another order.
            trust = std::move(next);
        }
        return trust;
    } catch (const Invalid&) {
        return invalidProtocol();
    }
}

Result<Trust> verifyTrustTransition(const QByteArray& envelope, const Trust& current) {
    try {
        return verifiedTransition(envelope, current);
    } catch (const Invalid&) {
        return invalidProtocol();
    }
}

}  // namespace orv::updates
