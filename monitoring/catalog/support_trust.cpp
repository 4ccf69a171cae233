/*
 * Checks, reads and stores the signing identity kept for a server. The same validity check guards
 * reading and storing, so a stored file that does not pass counts as no identity. Storing compares
 * the new identity with the stored one and lets a change of server or key through when the caller
 * reports a fresh sign-in.
 */
#include "monitoring/catalog/support_trust.h"

#include <QJsonDocument>

#include "core/ed25519_key.h"
#include "core/headers/guard.h"
#include "core/value_checks.h"
#include "monitoring/catalog/support_files.h"

namespace orv {

namespace {

bool isIdentityText(const QJsonValue& value, qsizetype maximum) {
    return value.isString() && !value.toString().isEmpty() && value.toString().size() <= maximum;
}

}  // namespace

bool isValidSupportTrust(const QJsonObject& trust) {
    const QJsonValue revision = trust.value(QLatin1String("revision"));
    const QJsonValue schema = trust.value(QLatin1String("schemaVersion"));
    const QJsonValue publicKey = trust.value(QLatin1String("publicKey"));
    if (!revision.isDouble()) return false;
    if (!schema.isDouble() || schema.toDouble() != 1.0) return false;
    if (!isIdentityText(trust.value(QLatin1String("serverId")), 200)) return false;
    if (!isIdentityText(trust.value(QLatin1String("keyId")), 100)) return false;
    if (!publicKey.isString()) return false;
    // The limit counts UTF-8 bytes, whereas the id texts above are measured in UTF-16 units.
    const QByteArray pem = publicKey.toString().toUtf8();
    if (pem.size() > 8192) return false;
    // Revisions start at 1 and have to be whole numbers, so 0 and 1.5 are refused.
    if (!isWholeNumberInRange(revision, 1.0, kMaxSafeInteger)) return false;
    return parseEd25519PublicKey(pem) != nullptr;
}

QJsonObject readSupportTrust(const QString& directory, const QString& serverKey) {
    const QJsonObject trust = readSupportJson(
        supportFilePath(directory, serverKey, QStringLiteral("trust")), kSupportTrustReadLimit);
    return isValidSupportTrust(trust) ? trust : QJsonObject();
}

Result<QJsonObject> storeSupportTrust(const QString& directory, const QString& serverKey,
                                      const QJsonObject& trust, bool freshAuthentication) {
    return guardStorage([&] {
        // A trust too large to be read back would be stored and then seen as absent.
        if (!isValidSupportTrust(trust) ||
            QJsonDocument(trust).toJson(QJsonDocument::Compact).size() > kSupportTrustReadLimit) {
            throwError(QStringLiteral("invalid-response"),
                       QStringLiteral("Invalid support signing identity"));
        }
        const QJsonObject stored = readSupportTrust(directory, serverKey);
        // With no valid identity stored there is nothing to compare, so the first one is accepted
        // without a fresh sign-in. The revision is not compared either: going from 3 to 4 with the
        // same ids and key passes.
        if (!stored.isEmpty() && !freshAuthentication) {
            for (const char* member : {"serverId", "keyId", "publicKey"}) {
                if (stored.value(QLatin1String(member)) != trust.value(QLatin1String(member))) {
                    throwError(QStringLiteral("authentication-required"),
                               QStringLiteral("Sign in again to accept updated printer support"));
                }
            }
        }
        return unwrap(writeSupportJson(
            directory, supportFilePath(directory, serverKey, QStringLiteral("trust")), trust));
    });
}

}  // namespace orv
