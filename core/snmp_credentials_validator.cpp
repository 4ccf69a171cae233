/*
 * Checks SNMP credentials against the printer's version and builds a new object from the keys that
 * apply. Versions 1 and 2c need just a community and return early; version 3 goes on through user
 * name, authentication and, for "authPriv", privacy. Each failure returns the same error.
 */
#include "core/snmp_credentials_validator.h"

#include <QJsonValue>

#include "core/value_checks.h"

namespace orv {
namespace {

Error invalidCredentials() {
    return Error{QStringLiteral("invalid-input"),
                 QStringLiteral("Invalid settings or credentials")};
}

}  // namespace

Result<QJsonObject> validateSnmpCredentials(const QJsonObject& credentials,
                                            const QString& version) {
    // The version stored in the credentials must be a string equal to the requested one; a number
    // 3 does not match "3".
    if (credentials.value(QLatin1String("version")) != QJsonValue(version)) {
        return invalidCredentials();
    }

    if (version == QLatin1String("1") || version == QLatin1String("2c")) {
        const QJsonValue community = credentials.value(QLatin1String("community"));
        if (!isSecretText(community, 1)) return invalidCredentials();
        return QJsonObject{{QStringLiteral("version"), version},
                           {QStringLiteral("community"), community}};
    }
    if (version != QLatin1String("3")) return invalidCredentials();

    // toString() gives an empty string for a missing or non-string field, and the comparisons
    // below then refuse it.
    const QString securityLevel = credentials.value(QLatin1String("securityLevel")).toString();
    const QString authProtocol = credentials.value(QLatin1String("authProtocol")).toString();
    const QString username = credentials.value(QLatin1String("username")).toString();
    const QString trimmedUsername = username.trimmed();
    const bool withPrivacy = securityLevel == QLatin1String("authPriv");
    // Version 3 without authentication is refused, since just these two levels pass.
    if (!withPrivacy && securityLevel != QLatin1String("authNoPriv")) return invalidCredentials();
    if (authProtocol != QLatin1String("sha") && authProtocol != QLatin1String("sha256")) {
        return invalidCredentials();
    }
    // The length is taken before trimming, so surrounding spaces count towards the 32, though the
    // output holds the trimmed name.
    if (trimmedUsername.isEmpty() || username.size() > 32) return invalidCredentials();
    const QJsonValue authKey = credentials.value(QLatin1String("authKey"));
    if (!isSecretText(authKey, 8)) return invalidCredentials();

    QJsonObject output{
        {QStringLiteral("version"), QStringLiteral("3")},
        {QStringLiteral("username"), trimmedUsername},
        {QStringLiteral("securityLevel"), securityLevel},
        {QStringLiteral("authProtocol"), authProtocol},
        {QStringLiteral("authKey"), authKey},
    };
    // With "authNoPriv" the privacy fields are neither checked nor copied, so leftovers there do
    // no harm and vanish from the output.
    if (withPrivacy) {
        const QJsonValue privKey = credentials.value(QLatin1String("privKey"));
        if (credentials.value(QLatin1String("privProtocol")) != QJsonValue(QLatin1String("aes")) ||
            !isSecretText(privKey, 8)) {
            return invalidCredentials();
        }
        output.insert(QStringLiteral("privProtocol"), QStringLiteral("aes"));
        output.insert(QStringLiteral("privKey"), privKey);
    }
    return output;
}

}  // namespace orv
