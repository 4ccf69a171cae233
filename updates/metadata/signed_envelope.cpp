/*
 * Opens a signed envelope and returns its payload only after the signature has verified. Any check
 * that fails throws Invalid, so no unverified payload reaches the caller.
 */
#include "updates/metadata/signed_envelope.h"

#include <QJsonArray>

#include "core/ed25519_key.h"
#include "updates/metadata/field_rules.h"

namespace orv::updates {

QByteArray verifyEnvelope(const QByteArray& envelope, const Trust& trust, QByteArrayView label) {
    if (envelope.size() > kMaxEnvelopeBytes) throw Invalid{};
    // The trip through JSON puts a trust filled in by hand under the same rules as a received one,
    // so key ids are unique before the lookup.
    const Trust checked = parseTrust(trustToJson(trust));
    const QJsonObject object = parseJsonObject(envelope);
    requireExactKeys(object, {"keyId", "payloadBase64", "signatureBase64"});
    const QString keyId = readPlainId(object.value("keyId"));
    QString publicKeyPem;
    for (const QJsonValue& key : checked.keys) {
        if (key.toObject().value("id").toString() == keyId) {
            publicKeyPem = key.toObject().value("publicKeyPem").toString();
            break;
        }
    }
    if (publicKeyPem.isEmpty()) throw Invalid{};
    QByteArray payload = decodeCanonicalBase64(object.value("payloadBase64"), kMaxPayloadBytes);
    const QByteArray signature = decodeCanonicalBase64(object.value("signatureBase64"), 64);
    // The 64 above is passed as a limit, so a shorter signature is ruled out here.
    if (signature.size() != 64) throw Invalid{};
    QByteArray message;
    message.reserve(label.size() + payload.size());
    // Appending by length keeps the label's closing NUL, which belongs to the signed bytes.
    message.append(label.data(), label.size()).append(payload);
    const PublicKey key = parseEd25519PublicKey(publicKeyPem.toUtf8());
    if (!key || !verifyEd25519(key.get(), message, signature)) throw Invalid{};
    return payload;
}

}  // namespace orv::updates
