/*
 * Turns a registration binding into a fixed fingerprint and decides from the stored context
 * whether that registration may direct updates. bindingFingerprint checks all six members before
 * it hashes them, and isCloudFollowEligible uses its empty result as the sign of an unfit binding.
 * hasCloudRegistration and currentCloudBinding both read the context through CloudStore but lean
 * opposite ways when that fails: the first answers true, the second an empty binding.
 */
#include "updates/cloud-follow/registration_binding.h"

#include <QCryptographicHash>

#include "core/server_url.h"
#include "storage/cloud_store.h"

namespace orv::updates {

namespace {

constexpr qsizetype kMaxBindingText = 200;
constexpr qsizetype kMaxServerUrl = 2048;
// The order is part of the fingerprint: moving a name changes the result for each registration,
// and with it the request ids built on it.
const char* const kFingerprintOrder[] = {"serverUrl",      "serverId", "collectorId",
                                         "installationId", "keyId",    "credentialRef"};

// Compact JSON string text: only the quotation mark, the reverse solidus and C0 controls escaped.
void appendJsonString(QString& out, const QString& text) {
    static const char kHex[] = "0123456789abcdef";
    out += QLatin1Char('"');
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        switch (unit) {
            case '"':
                out += QLatin1String("\\\"");
                break;
            case '\\':
                out += QLatin1String("\\\\");
                break;
            case '\b':
                out += QLatin1String("\\b");
                break;
            case '\f':
                out += QLatin1String("\\f");
                break;
            case '\n':
                out += QLatin1String("\\n");
                break;
            case '\r':
                out += QLatin1String("\\r");
                break;
            case '\t':
                out += QLatin1String("\\t");
                break;
            default:
                // The unit is below 0x20, so the first two hex digits are zero and the nibbles
                // give the rest: 0x1f ends in 001f.
                if (unit < 0x20) {
                    out += QLatin1String("\\u00");
                    out += QLatin1Char(kHex[unit >> 4]);
                    out += QLatin1Char(kHex[unit & 0xf]);
                } else {
                    // Non-ASCII text passes through unescaped and becomes UTF-8 only when it is
                    // hashed.
                    out += c;
                }
        }
    }
    out += QLatin1Char('"');
}

bool isNormalServerUrl(const QJsonValue& value) {
    if (!value.isString()) return false;
    const QString text = value.toString();
    if (text.size() > kMaxServerUrl) return false;
    const Result<QUrl> url = validateServerUrl(text, false);
    // The text must equal its own encoded form, so one server has no second spelling with another
    // fingerprint. QUrl writes the host in lower case, for example, so a capital there is refused.
    return url.ok() && url.value().toString(QUrl::FullyEncoded) == text;
}

// A number or false counts as a value; only null, a missing member and an empty string do not.
bool hasValue(const QJsonValue& value) {
    if (value.isNull() || value.isUndefined()) return false;
    return !value.isString() || !value.toString().isEmpty();
}

}  // namespace

bool isBindingText(const QJsonValue& value) {
    if (!value.isString()) return false;
    const QString text = value.toString();
    return !text.isEmpty() && text.size() <= kMaxBindingText && text.trimmed() == text;
}

QString bindingFingerprint(const QJsonObject& binding) {
    if (!isNormalServerUrl(binding.value("serverUrl"))) return {};
    for (const char* name : kFingerprintOrder) {
        // serverUrl has passed its own check above and may exceed the 200 units that isBindingText
        // allows.
        if (qstrcmp(name, "serverUrl") != 0 && !isBindingText(binding.value(name))) return {};
    }
    QString text = QStringLiteral("[");
    for (const char* name : kFingerprintOrder) {
        // The size is 1 only before the first member, since even an empty one would add two
        // quotation marks.
        if (text.size() > 1) text += QLatin1Char(',');
        appendJsonString(text, binding.value(name).toString());
    }
    text += QLatin1Char(']');
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// A missing status or accessState refuses, whereas signedOut refuses only when it is literally
// true.
bool isCloudFollowEligible(const QJsonObject& context) {
    return context.value("status") == QLatin1String("active") &&
           context.value("accessState") == QLatin1String("allowed") &&
           context.value("signedOut") != QJsonValue(true) &&
           !bindingFingerprint(context.value("binding").toObject()).isEmpty();
}

bool hasCloudRegistration(const QString& dataDirectory) {
    const Result<QJsonObject> context = CloudStore::registrationContext(dataDirectory);
    if (!context.ok()) return true;
    if (context.value().value("status") != QLatin1String("disconnected")) return true;
    const QJsonObject binding = context.value().value("binding").toObject();
    // One leftover member is enough for true. installationId is not looked at, so a disconnected
    // binding holding just that counts as no registration.
    for (const char* name : {"serverUrl", "serverId", "collectorId", "keyId", "credentialRef"}) {
        if (hasValue(binding.value(name))) return true;
    }
    return false;
}

QJsonObject currentCloudBinding(const QString& dataDirectory) {
    const Result<QJsonObject> context = CloudStore::registrationContext(dataDirectory);
    // The caller gets the same {} for an unreadable context as for an ineligible one.
    if (!context.ok() || !isCloudFollowEligible(context.value())) return {};
    return context.value().value("binding").toObject();
}

}  // namespace orv::updates
