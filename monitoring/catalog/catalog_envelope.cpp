/*
 * Opens a signed catalogue envelope in a fixed order: shape and size, base64 decoding, Ed25519
 * signature, then the payload's JSON and the catalogue rules. Nothing in the payload is
 * interpreted before the signature over its decoded bytes has verified. Each step throws on
 * failure, and guardWith wraps them for the function that returns a Result.
 */
#include "monitoring/catalog/catalog_envelope.h"

#include <optional>

#include <QJsonDocument>

#include "core/ed25519_key.h"
#include "core/headers/guard.h"
#include "core/json_keys.h"
#include "core/sealed_envelope.h"
#include "monitoring/catalog/support_catalog.h"

namespace orv {

namespace {

QJsonObject checkEnvelope(const QJsonObject& envelope, const QString& publicKeyPem,
                          const QString& keyId) {
    static const QStringList envelopeKeys = {"keyId", "payload", "signature"};
    const Error malformed = profileError(QStringLiteral("Invalid printer support profile"));
    const QJsonValue payloadText = envelope.value(QLatin1String("payload"));
    const QJsonValue signatureText = envelope.value(QLatin1String("signature"));
    // An absent member reads as undefined, which is neither a string nor equal to keyId, so a
    // missing field fails here too.
    if (!hasOnlyKeys(envelope, envelopeKeys) ||
        envelope.value(QLatin1String("keyId")) != QJsonValue(keyId) || !payloadText.isString() ||
        !signatureText.isString() ||
        QJsonDocument(envelope).toJson(QJsonDocument::Compact).size() > kSupportCatalogByteLimit) {
        throw malformed;
    }

    const std::optional<QByteArray> payload = decodeCanonicalBase64(payloadText);
    const std::optional<QByteArray> signature = decodeCanonicalBase64(signatureText, 64);
    if (!payload || !signature) {
        throw profileError(QStringLiteral("Invalid catalog encoding"));
    }

    const PublicKey key = parseEd25519PublicKey(publicKeyPem.toUtf8());
    // The signature covers the decoded bytes, not the base64 text, and those same bytes are parsed
    // below.
    if (!key || !verifyEd25519(key.get(), *payload, *signature)) {
        throw profileError(QStringLiteral("Invalid catalog signature"));
    }

    const QJsonDocument document = QJsonDocument::fromJson(*payload);
    if (!document.isObject()) throw malformed;
    return unwrap(validateSupportCatalog(document.object(), supportCompatibilityVersion()));
}

}  // namespace

Result<QJsonObject> verifyCatalogEnvelope(const QJsonObject& envelope, const QString& publicKeyPem,
                                          const QString& keyId) {
    return guardWith(profileError(QStringLiteral("Invalid printer support profile")),
                     [&] { return checkEnvelope(envelope, publicKeyPem, keyId); });
}

}  // namespace orv
