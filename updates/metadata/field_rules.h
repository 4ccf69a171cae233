#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include "core/headers/error.h"
#include "core/value_checks.h"

// The field rules every validator of signed update metadata shares. Internal to the update
// library: they throw Invalid, which its public entry points turn into an error.
namespace orv::updates {

// Any violation of the update metadata rules; carries nothing, never leaves the library.
struct Invalid {};

// The usual upper bound of metadata integers, 2^53 - 1.
inline constexpr qint64 kMaxInteger = kMaxSafeInteger;

// "verification-failed" / "Invalid update protocol", what every caught Invalid becomes.
Error invalidProtocol();

// A non-empty string of at most `maximum` UTF-16 code units without U+0000 to U+001F.
QString readText(const QJsonValue& value, qsizetype maximum);

// A finite integral JSON number within [minimum, maximum].
qint64 readInteger(const QJsonValue& value, qint64 minimum, qint64 maximum);

// A text of at most 256 that equals one of choices exactly.
QString readChoice(const QJsonValue& value, const QStringList& choices);

// At most 128 of [A-Za-z0-9_-], not empty. Never throws.
bool isPlainId(const QString& text);

// 64 lower-case hexadecimal digits. Never throws.
bool isSha256Hex(const QString& text);

// A text of at most 128 that is a plain identifier.
QString readPlainId(const QJsonValue& value);

// A text of at most 64 that is a SHA-256 digest.
QString readSha256(const QJsonValue& value);

// A text of at most 40 that is a source revision: 40 lower-case hexadecimal digits.
QString readSourceCommit(const QJsonValue& value);

// The object has exactly these members, no more.
void requireExactKeys(const QJsonObject& object, const QStringList& keys);

// The value is a JSON object (as a member value).
QJsonObject readObject(const QJsonValue& value);

// Bytes that parse as JSON and whose top level is an object.
QJsonObject parseJsonObject(const QByteArray& bytes);

// Standard base64 with "=" padding in exactly the form an encoder writes (no whitespace, no
// URL-safe letters, no missing padding, no stray bits), decoding to 1 to `maximum` bytes.
QByteArray decodeCanonicalBase64(const QJsonValue& value, qsizetype maximum);

// The DER SubjectPublicKeyInfo of an Ed25519 public key in PEM; empty for anything else.
// Never throws.
QByteArray ed25519PublicKeyDer(const QString& pem);

}  // namespace orv::updates
