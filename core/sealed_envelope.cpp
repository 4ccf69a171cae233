/*
 * Encrypts a JSON object into an envelope and opens it again, with the version and identity fields
 * readable but authenticated. Both directions derive the associated data from those fields through
 * the same function, so a changed identity makes opening fail. Binary parts travel as base64 with
 * one accepted spelling each. Failures in either direction share one error that does not tell
 * which check refused.
 */
#include "core/sealed_envelope.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include "core/aes_gcm.h"

namespace orv {
namespace {

constexpr int kKeySize = 32;
constexpr int kNonceSize = kAesGcmNonceSize;
constexpr int kTagSize = kAesGcmTagSize;
constexpr qsizetype kMaxIdLength = 200;
// The order is part of the format: the associated data lists the values in this order, so
// reordering or extending the list would stop existing envelopes from opening.
const char* const kIdentityKeys[] = {"serverId", "customerId", "collectorId", "keyId", "batchId"};

// Plaintext is wiped however the function is left.
struct WipedOnExit {
    QByteArray& bytes;
    ~WipedOnExit() { wipeByteArray(bytes); }
};

const unsigned char* raw(const QByteArray& bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.constData());
}

QJsonValue base64(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }

QJsonObject envelopeOf(const QJsonObject& identity, const QByteArray& nonce, const QByteArray& tag,
                       const QByteArray& ciphertext) {
    QJsonObject envelope{{"version", identity.value("version")}};
    for (const char* name : kIdentityKeys) {
        envelope.insert(QLatin1String(name), identity.value(QLatin1String(name)));
    }
    envelope.insert("nonce", base64(nonce));
    envelope.insert("tag", base64(tag));
    envelope.insert("ciphertext", base64(ciphertext));
    return envelope;
}

// Measured on the finished JSON, because base64 turns 3 bytes into 4 characters: 300 bytes of
// ciphertext take 400, so a payload within the limit can still give an envelope beyond it.
bool withinSealedLimit(const QJsonObject& envelope) {
    return QJsonDocument(envelope).toJson(QJsonDocument::Compact).size() <= kSealedSizeLimit;
}

}  // namespace

const Error& invalidEnvelopeError() {
    static const Error error{"invalid-envelope", "Invalid encrypted payload or identity"};
    return error;
}

// Yields a compact array such as [1,"s","c","l","k","b"]. The quoting keeps field borders apart,
// so "ab","c" and "a","bc" give different bytes. A missing, empty or overlong identity gives
// nothing, and sealing and opening both stop on that.
std::optional<QByteArray> envelopeAssociatedData(const QJsonObject& object) {
    const QJsonValue version = object.value("version");
    if (!version.isDouble() || version.toDouble() != 1.0) return std::nullopt;
    QJsonArray fields{1};
    for (const char* key : kIdentityKeys) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (!value.isString()) return std::nullopt;
        const QString text = value.toString();
        if (text.isEmpty() || text.size() > kMaxIdLength) return std::nullopt;
        fields.append(text);
    }
    return QJsonDocument(fields).toJson(QJsonDocument::Compact);
}

std::optional<QByteArray> decodeCanonicalBase64(const QJsonValue& value, qsizetype requiredLength) {
    if (!value.isString()) return std::nullopt;
    const QString text = value.toString();
    if (text.size() > kSealedSizeLimit) return std::nullopt;
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9+/]*={0,2}$"));
    if (!pattern.match(text).hasMatch()) return std::nullopt;
    const QByteArray encoded = text.toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    // Encoding again and comparing admits one spelling per value. "QQ==" and "QR==" can both stand
    // for the byte "A", but that encodes back to "QQ==", so the second is refused, as is "QQ"
    // without padding.
    if (!decoded || decoded.decoded.toBase64() != encoded) return std::nullopt;
    // A negative requiredLength accepts any length.
    if (requiredLength >= 0 && decoded.decoded.size() != requiredLength) return std::nullopt;
    return decoded.decoded;
}

Result<QJsonObject> sealEnvelope(const SecureBytes& key, const QJsonObject& identity,
                                 const QJsonObject& payload) {
    const std::optional<QByteArray> aad = envelopeAssociatedData(identity);
    if (!aad || key.size() != kKeySize) return invalidEnvelopeError();
    QByteArray plain = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    // Declared after plain so that it is destroyed first, while the bytes it refers to still
    // exist.
    const WipedOnExit wipe{plain};
    // Checked before the size is narrowed to int for the cipher call.
    if (plain.size() > kSealedSizeLimit) return invalidEnvelopeError();

    const auto sealed = aesGcmSeal(key, *aad, raw(plain), static_cast<int>(plain.size()));
    if (!sealed) return invalidEnvelopeError();

    QJsonObject envelope = envelopeOf(identity, sealed->nonce, sealed->tag, sealed->ciphertext);
    if (!withinSealedLimit(envelope)) return invalidEnvelopeError();
    return envelope;
}

// Lets a caller learn without a key whether the identity and sizes would be accepted. Keep its
// checks in step with sealEnvelope; success here does not cover the key length or a failing
// cipher.
bool canSealEnvelope(const QJsonObject& identity, const QJsonObject& payload) {
    if (!envelopeAssociatedData(identity)) return false;
    const qsizetype plainSize = QJsonDocument(payload).toJson(QJsonDocument::Compact).size();
    if (plainSize > kSealedSizeLimit) return false;
    // The envelope's size follows from the sizes alone: GCM's ciphertext is as long as the plain
    // text.
    return withinSealedLimit(envelopeOf(identity, QByteArray(kNonceSize, '\0'),
                                        QByteArray(kTagSize, '\0'), QByteArray(plainSize, '\0')));
}

Result<QJsonObject> openEnvelope(const SecureBytes& key, const QJsonObject& envelope) {
    const std::optional<QByteArray> aad = envelopeAssociatedData(envelope);
    const std::optional<QByteArray> nonce =
        decodeCanonicalBase64(envelope.value("nonce"), kNonceSize);
    std::optional<QByteArray> tag = decodeCanonicalBase64(envelope.value("tag"), kTagSize);
    const std::optional<QByteArray> ciphertext =
        decodeCanonicalBase64(envelope.value("ciphertext"));
    // Everything is checked before decryption starts, so the cipher gets a key, nonce and tag of
    // exactly the expected lengths.
    if (key.size() != kKeySize || !aad || !nonce || !tag || !ciphertext) {
        return invalidEnvelopeError();
    }

    QByteArray plain(ciphertext->size(), '\0');
    const WipedOnExit wipe{plain};
    if (!aesGcmOpen(key, *nonce, *aad, raw(*ciphertext), static_cast<int>(ciphertext->size()), *tag,
                    reinterpret_cast<unsigned char*>(plain.data()))) {
        return invalidEnvelopeError();
    }

    QJsonParseError error{};
    // Parsing waits until the tag has been verified, so altered bytes do not reach the JSON
    // parser. Authentic plaintext that is not an object, an array for instance, is still refused.
    const QJsonDocument document = QJsonDocument::fromJson(plain, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return invalidEnvelopeError();
    }
    return document.object();
}

}  // namespace orv
