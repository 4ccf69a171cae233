/*
 * Checks single fields of update metadata and hands back their typed values. The text readers
 * build on each other: readText() settles type, length and control characters, then the narrower
 * ones match a pattern or a list of choices. They and the object checks throw Invalid on a
 * violation, while isPlainId() and isSha256Hex() answer false and ed25519PublicKeyDer() answers
 * empty, so those three can be called without a try block.
 */
#include "updates/metadata/field_rules.h"

#include <cmath>
#include <memory>

#include <QJsonDocument>
#include <QRegularExpression>

#include <openssl/x509.h>

#include "core/ed25519_key.h"
#include "core/json_keys.h"

namespace orv::updates {

namespace {

// Compiled once: a full catalogue checks thousands of fields.
const QRegularExpression& plainIdPattern() {
    // Anchored at both ends, so a valid part inside a longer text does not match.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern("[A-Za-z0-9_-]+"));
    return pattern;
}

const QRegularExpression& sha256Pattern() {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern("[a-f0-9]{64}"));
    return pattern;
}

const QRegularExpression& commitPattern() {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern("[a-f0-9]{40}"));
    return pattern;
}

}  // namespace

Error invalidProtocol() { return {"verification-failed", "Invalid update protocol"}; }

QString readText(const QJsonValue& value, qsizetype maximum) {
    if (!value.isString()) throw Invalid{};
    QString text = value.toString();
    if (text.isEmpty() || text.size() > maximum) throw Invalid{};
    // Only codes below 0x20 are refused: a tab or line feed fails, a space passes.
    for (const QChar c : text) {
        if (c.unicode() < 0x20) throw Invalid{};
    }
    return text;
}

qint64 readInteger(const QJsonValue& value, qint64 minimum, qint64 maximum) {
    if (!value.isDouble()) throw Invalid{};
    const double number = value.toDouble();
    // Bounds up to 2^53 - 1 are exact as doubles, so the comparison decides before the cast.
    if (!std::isfinite(number) || std::floor(number) != number ||
        number < static_cast<double>(minimum) || number > static_cast<double>(maximum)) {
        throw Invalid{};
    }
    return static_cast<qint64>(number);
}

QString readChoice(const QJsonValue& value, const QStringList& choices) {
    QString text = readText(value, 256);
    if (!choices.contains(text, Qt::CaseSensitive)) throw Invalid{};
    return text;
}

bool isPlainId(const QString& text) {
    // The pattern needs at least one character, so it is what refuses an empty text. The size test
    // comes first and spares the match on long input.
    return text.size() <= 128 && plainIdPattern().match(text).hasMatch();
}

bool isSha256Hex(const QString& text) { return sha256Pattern().match(text).hasMatch(); }

QString readPlainId(const QJsonValue& value) {
    QString text = readText(value, 128);
    if (!isPlainId(text)) throw Invalid{};
    return text;
}

QString readSha256(const QJsonValue& value) {
    QString text = readText(value, 64);
    if (!isSha256Hex(text)) throw Invalid{};
    return text;
}

QString readSourceCommit(const QJsonValue& value) {
    QString text = readText(value, 40);
    if (!commitPattern().match(text).hasMatch()) throw Invalid{};
    return text;
}

void requireExactKeys(const QJsonObject& object, const QStringList& keys) {
    // The listed keys are distinct, so as many members, all listed, are exactly those keys.
    if (object.size() != keys.size() || !hasOnlyKeys(object, keys)) throw Invalid{};
}

QJsonObject readObject(const QJsonValue& value) {
    if (!value.isObject()) throw Invalid{};
    return value.toObject();
}

QJsonObject parseJsonObject(const QByteArray& bytes) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) throw Invalid{};
    return document.object();
}

QByteArray decodeCanonicalBase64(const QJsonValue& value, qsizetype maximum) {
    if (!value.isString()) throw Invalid{};
    const QByteArray text = value.toString().toLatin1();
    // The longest encoding of maximum bytes, tested before decoding: for 64 bytes it is 4 * (66 /
    // 3) = 88 characters.
    if (text.isEmpty() || text.size() > 4 * ((maximum + 2) / 3)) throw Invalid{};
    QByteArray decoded = QByteArray::fromBase64(text);
    // fromBase64 is lenient, so encoding again settles the form: "QR==" decodes to the same byte
    // as "QQ==" but encodes back as "QQ==", and is refused.
    if (decoded.size() > maximum || decoded.toBase64() != text) throw Invalid{};
    return decoded;
}

QByteArray ed25519PublicKeyDer(const QString& pem) {
    const PublicKey key = parseEd25519PublicKey(pem.toUtf8());
    if (!key) return {};
    // A null pointer makes i2d_PUBKEY allocate the buffer, which this function then owns; the
    // bytes are copied out before it is freed.
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(key.get(), &der);
    if (size <= 0 || der == nullptr) return {};
    QByteArray bytes(reinterpret_cast<const char*>(der), size);
    OPENSSL_free(der);
    return bytes;
}

}  // namespace orv::updates
