/*
 * Decides whether a catalogue can be used by this collector, checking it from the outside in:
 * keys, schema, revision and size, then the version it requires, then each profile in turn. The
 * first broken rule throws, and validateSupportCatalog wraps the whole check for a Result, so a
 * catalogue is accepted whole or not at all. Ports, versions and counter OIDs are judged by the
 * printer-configuration validator, through small configurations built around the values in
 * question. The text and version helpers are shared with other callers.
 */
#include "monitoring/catalog/support_catalog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

#include "core/headers/guard.h"
#include "core/json_keys.h"
#include "core/printer_config_validator.h"
#include "core/value_checks.h"

namespace orv {

namespace {

const QString& invalidProfileMessage() {
    static const QString message = QStringLiteral("Invalid printer support profile");
    return message;
}

[[noreturn]] void failProfile() { throw profileError(invalidProfileMessage()); }

// The condition is evaluated before the call, so checks that depend on one another must be joined
// with && or come in separate, ordered calls.
void require(bool condition) {
    if (!condition) failProfile();
}

bool isProfileId(const QJsonValue& value) {
    // One pattern object per thread: the SNMP worker validates too.
    thread_local const QRegularExpression pattern(QStringLiteral("^[a-zA-Z0-9_-]+$"));
    // "$" would also match before a final line end, but isSupportText has already refused control
    // characters such as that one.
    return isSupportText(value, 100) && pattern.match(value.toString()).hasMatch();
}

// Validates one match list and returns how many entries it has.
qsizetype checkMatchList(const QJsonValue& value, bool objectIds) {
    // An absent list reads as undefined and fails here, so all three match lists must be present,
    // even when empty.
    require(value.isArray());
    const QJsonArray list = value.toArray();
    require(list.size() <= 32);
    for (const QJsonValue& entry : list) {
        require(isSupportText(entry, 512));
        if (objectIds) require(isValidSupportOid(entry));
    }
    return list.size();
}

// Checks one profile and records its id in seenIds, which the caller shares across the catalogue
// so that a repeated id fails. The set may be left partly filled on failure, since the throw ends
// the whole validation.
void checkProfile(const QJsonValue& value, QSet<QString>& seenIds) {
    static const QStringList profileKeys = {"id",         "brand",    "modelLabel", "match",
                                            "connection", "readerId", "counterOids"};
    static const QStringList matchKeys = {"models", "families", "objectIdPrefixes"};
    static const QStringList connectionKeys = {"port", "version"};
    static const QStringList counterKeys = {"color", "mono", "total", "unit"};
    static const QStringList readers = {"generic", "ricoh-web", "pantum-web", "pantum-snmp"};

    require(value.isObject());
    const QJsonObject profile = value.toObject();
    require(hasOnlyKeys(profile, profileKeys));
    const QJsonValue id = profile.value(QLatin1String("id"));
    require(isProfileId(id) && !seenIds.contains(id.toString()));
    require(isSupportText(profile.value(QLatin1String("brand")), 120));
    require(isSupportText(profile.value(QLatin1String("modelLabel")), 120));
    const QJsonValue match = profile.value(QLatin1String("match"));
    const QJsonValue connection = profile.value(QLatin1String("connection"));
    require(match.isObject() && connection.isObject());
    seenIds.insert(id.toString());

    const QJsonObject matchObject = match.toObject();
    const QJsonObject connectionObject = connection.toObject();
    require(hasOnlyKeys(matchObject, matchKeys));
    require(hasOnlyKeys(connectionObject, connectionKeys));
    qsizetype entries = 0;
    for (const QString& key : matchKeys) {
        entries += checkMatchList(matchObject.value(key), key == QLatin1String("objectIdPrefixes"));
    }

    const QJsonValue reader = profile.value(QLatin1String("readerId"));
    require(reader.isString() && readers.contains(reader.toString()));
    // A special reader needs at least one entry in some match list. Only a generic profile may
    // have none, which makes it the fallback in matching.
    require(reader.toString() == QLatin1String("generic") || entries >= 1);

    // The id, name and host serve only to complete the configuration; what is tested here is the
    // connection and, when present, the counters.
    QJsonObject config{{"id", id},
                       {"name", QStringLiteral("profile")},
                       {"host", QStringLiteral("printer")},
                       {"port", connectionObject.value(QLatin1String("port"))},
                       {"version", connectionObject.value(QLatin1String("version"))}};
    // Tests for presence rather than for a value, so an explicit null is refused while leaving the
    // member out is allowed.
    if (profile.contains(QLatin1String("counterOids"))) {
        const QJsonValue counters = profile.value(QLatin1String("counterOids"));
        require(counters.isObject() && hasOnlyKeys(counters.toObject(), counterKeys));
        config.insert(QLatin1String("counterOids"), counters);
    }
    require(validatePrinterConfig(config).ok());
}

QJsonObject checkCatalog(const QJsonObject& catalog, const QString& collectorVersion) {
    static const QStringList catalogKeys = {"schemaVersion", "revision", "minCollectorVersion",
                                            "profiles"};
    require(hasOnlyKeys(catalog, catalogKeys));
    const QJsonValue schema = catalog.value(QLatin1String("schemaVersion"));
    require(schema.isDouble() && schema.toDouble() == 1.0);
    require(isWholeNumberInRange(catalog.value(QLatin1String("revision")), 1.0, kMaxSafeInteger));
    const QJsonValue profiles = catalog.value(QLatin1String("profiles"));
    require(profiles.isArray());
    // Measures the catalogue written out compactly, so white space in the text it was read from
    // does not count.
    require(QJsonDocument(catalog).toJson(QJsonDocument::Compact).size() <=
            kSupportCatalogByteLimit);

    const QJsonValue minimum = catalog.value(QLatin1String("minCollectorVersion"));
    // A minimum that is not a string fails like a malformed version.
    const auto required = parseSupportVersion(minimum.isString() ? minimum.toString() : QString());
    const auto offered = parseSupportVersion(collectorVersion);
    require(required && offered);
    // The arrays compare from the major part down: with 0.1.0 offered, a required 0.1.0 passes and
    // 0.1.1 or 0.2.0 fails. This failure has its own message, apart from the general one.
    if (*required > *offered) throw profileError(QStringLiteral("Incompatible collector version"));

    const QJsonArray list = profiles.toArray();
    require(!list.isEmpty() && list.size() <= 256);
    QSet<QString> seenIds;
    seenIds.reserve(list.size());
    for (const QJsonValue& profile : list) checkProfile(profile, seenIds);
    return catalog;
}

}  // namespace

Error profileError(const QString& message) {
    return Error{QStringLiteral("invalid-profile"), message};
}

// Returns nothing for text that is too long, is not three parts or has a part beyond the limit.
// Leading zeros are accepted, so "0.01.0" equals "0.1.0".
std::optional<SupportVersion> parseSupportVersion(const QString& text) {
    thread_local const QRegularExpression pattern(QStringLiteral("^[0-9]+\\.[0-9]+\\.[0-9]+$"));
    if (text.size() > 40 || !pattern.match(text).hasMatch()) return std::nullopt;
    SupportVersion version{};
    std::size_t index = 0;
    for (const QStringView part : QStringView(text).split(QLatin1Char('.'))) {
        // "$" also matches before a final line end; a part must still be digits only.
        std::uint64_t number = 0;
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
            number = number * 10 + static_cast<std::uint64_t>(c.unicode() - '0');
            // Checked after each digit, so number is at most 2^53 - 1 before the next
            // multiplication by ten and cannot overflow 64 bits.
            if (number > quint64(kMaxSafeInteger)) return std::nullopt;
        }
        // The pattern allows exactly two dots, so index stays within the three elements.
        version[index++] = number;
    }
    return version;
}

bool isSupportText(const QJsonValue& value, qsizetype maximum) {
    if (!value.isString()) return false;
    const QString text = value.toString();
    if (text.size() > maximum || text.trimmed().isEmpty()) return false;
    for (const QChar c : text) {
        // Applies to the untrimmed text, so a tab or line end fails even at the edges, where
        // trimming would hide it.
        if (c.unicode() < 0x20) return false;
    }
    return true;
}

bool isValidSupportOid(const QJsonValue& value) {
    if (!value.isString() || value.toString().isEmpty()) return false;
    // Everything but the total is fixed, so the answer depends on the OID alone.
    const QJsonObject config{
        {"id", QStringLiteral("oid")},
        {"name", QStringLiteral("oid")},
        {"host", QStringLiteral("printer")},
        {"port", 161},
        {"version", QStringLiteral("2c")},
        {"counterOids", QJsonObject{{"unit", QStringLiteral("impressions")}, {"total", value}}}};
    return validatePrinterConfig(config).ok();
}

Result<QJsonObject> validateSupportCatalog(const QJsonObject& catalog,
                                           const QString& collectorVersion) {
    return guardWith(profileError(invalidProfileMessage()),
                     [&] { return checkCatalog(catalog, collectorVersion); });
}

}  // namespace orv
