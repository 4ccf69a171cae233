/*
 * Builds a new printer configuration from untrusted JSON by checking one field at a time and
 * copying over only what passed. The required fields come first, then the optional reference and
 * counter OIDs, and last the detected profile, which is looked at only when automatic setup is on.
 * The first failure ends the work with an error naming the field group. Unknown keys are dropped
 * simply because nothing copies them.
 */
#include "core/printer_config_validator.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>

#include "core/value_checks.h"

namespace orv {
namespace {

// Matching one shared QRegularExpression from several threads is not documented as safe, and the
// SNMP worker validates configurations too.
const QRegularExpression& identifierPattern() {
    thread_local const QRegularExpression pattern(QStringLiteral("^[a-zA-Z0-9_-]+$"));
    return pattern;
}
const QRegularExpression& objectIdPattern() {
    thread_local const QRegularExpression pattern(QStringLiteral("^[012](?:\\.[0-9]+)+$"));
    return pattern;
}
// \z rather than $: a line feed before a dot must not pass as part of a label.
const QRegularExpression& hostLabelPattern() {
    // A label is 1 to 63 characters, 1 + 61 + 1 at most, and neither starts nor ends with a
    // hyphen.
    thread_local const QRegularExpression pattern(
        QStringLiteral("^[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\\z"));
    return pattern;
}
const QRegularExpression& digitsAndDotsPattern() {
    thread_local const QRegularExpression pattern(QStringLiteral("^[0-9.]+$"));
    return pattern;
}
const QRegularExpression& controlCharacterPattern() {
    thread_local const QRegularExpression pattern(QStringLiteral("[\\p{Cc}]"));
    return pattern;
}

bool matches(const QRegularExpression& pattern, const QString& text) {
    return pattern.match(text).hasMatch();
}

Error invalid(const char* label) {
    return Error{QStringLiteral("invalid-input"),
                 QStringLiteral("Invalid ") + QLatin1String(label)};
}

// Tries the text as an address first and as a dotted host name second. "printer-1.local" passes by
// its labels, while "printer_1" fails on the underscore.
bool isHost(const QString& host) {
    // The address parser stops at a NUL and would accept a hidden tail after it; no address holds
    // a control character, so such a host goes to the host-name rules, which refuse it.
    if (!matches(controlCharacterPattern(), host) && QHostAddress().setAddress(host)) return true;
    if (matches(digitsAndDotsPattern(), host)) return false;
    // Empty parts are kept so that "a..b", a trailing dot and an empty host each yield an empty
    // label, which the pattern refuses.
    const QStringList labels = host.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    for (const QString& label : labels) {
        if (!matches(hostLabelPattern(), label)) return false;
    }
    return true;
}

bool isCounterOid(const QString& oid) {
    // The length limit comes before the pattern and the split, which bounds the work done on long
    // input.
    if (oid.isEmpty() || oid.size() > 255 || !matches(objectIdPattern(), oid)) return false;
    const QStringList arcs = oid.split(QLatin1Char('.'));
    if (arcs.size() < 3 || arcs.size() > 128) return false;
    qulonglong first = 0;
    for (qsizetype i = 0; i < arcs.size(); ++i) {
        bool parsed = false;
        const qulonglong arc = arcs[i].toULongLong(&parsed, 10);
        // An arc has to fit in 32 bits; parsing into 64 bits lets 4294967296 be seen as too large,
        // and a number too long even for that fails to parse.
        if (!parsed || arc > 4294967295ULL) return false;
        if (i == 0) first = arc;
        // Under the roots 0 and 1 the second arc ends at 39, so "1.40.1" is refused; root 2 has no
        // such limit and "2.999.1" passes.
        if (i == 1 && first <= 1 && arc > 39) return false;
    }
    return true;
}

// Length and control characters are judged before trimming, so a trailing line feed is refused
// here although the caller's trimming would have removed it. Text of blanks alone is refused too.
bool isReferenceId(const QJsonValue& value) {
    if (!value.isString()) return false;
    const QString text = value.toString();
    return !text.isEmpty() && text.size() <= 120 && !text.trimmed().isEmpty() &&
           !matches(controlCharacterPattern(), text);
}

Result<QJsonObject> normalizeCounterOids(const QJsonValue& value) {
    if (!value.isObject()) return invalid("counter OIDs");
    const QJsonObject input = value.toObject();
    // A unit that is missing or not a string becomes an empty string here and fails the comparison
    // below.
    const QString unit = input.value(QLatin1String("unit")).toString();
    if (unit != QLatin1String("impressions") && unit != QLatin1String("sheets")) {
        return invalid("counter unit");
    }
    QJsonObject output{{QStringLiteral("unit"), unit}};
    for (const char* key : {"color", "mono", "total"}) {
        const QJsonValue oid = input.value(QLatin1String(key));
        // An absent or empty OID means the counter is not set and is left out. A JSON null is
        // neither and is refused, as is text of blanks only, which trims to nothing. An object
        // with no OIDs at all is accepted and keeps just its unit.
        if (oid.isUndefined() || oid == QJsonValue(QString())) continue;
        if (!oid.isString()) return invalid("counter OID");
        const QString trimmed = oid.toString().trimmed();
        if (!isCounterOid(trimmed)) return invalid("counter OID");
        output.insert(QLatin1String(key), trimmed);
    }
    return output;
}

}  // namespace

Result<QJsonObject> validatePrinterConfig(const QJsonObject& config) {
    const QJsonValue id = config.value(QLatin1String("id"));
    // The pattern is matched against the trimmed text because that is the form stored below.
    if (!isTrimmedText(id, 100) || !matches(identifierPattern(), id.toString().trimmed())) {
        return invalid("printer ID");
    }
    const QJsonValue name = config.value(QLatin1String("name"));
    const QJsonValue host = config.value(QLatin1String("host"));
    if (!isTrimmedText(name, 120) || !isTrimmedText(host, 255)) {
        return invalid("printer name or host");
    }
    const QString trimmedHost = host.toString().trimmed();
    if (!isHost(trimmedHost)) return invalid("host");
    const QJsonValue port = config.value(QLatin1String("port"));
    if (!isWholeNumberInRange(port, 1, 65535)) return invalid("port");
    const QJsonValue version = config.value(QLatin1String("version"));
    // Versions are compared as JSON strings, so the number 1 does not match "1".
    if (version != QJsonValue(QLatin1String("1")) && version != QJsonValue(QLatin1String("2c")) &&
        version != QJsonValue(QLatin1String("3"))) {
        return invalid("SNMP version");
    }

    QJsonObject output{
        {QStringLiteral("id"), id.toString().trimmed()},
        {QStringLiteral("name"), name.toString().trimmed()},
        {QStringLiteral("host"), trimmedHost},
        {QStringLiteral("port"), port},
        {QStringLiteral("version"), version},
    };

    // The optional keys are tested for presence, not value: a key that is there with a wrong type
    // is an error, while an absent one is left out of the result.
    if (config.contains(QLatin1String("referenceId"))) {
        const QJsonValue reference = config.value(QLatin1String("referenceId"));
        if (!isReferenceId(reference)) return invalid("printer reference ID");
        output.insert(QStringLiteral("referenceId"), reference.toString().trimmed());
    }

    if (config.contains(QLatin1String("counterOids"))) {
        Result<QJsonObject> counterOids =
            normalizeCounterOids(config.value(QLatin1String("counterOids")));
        if (!counterOids.ok()) return counterOids.error();
        output.insert(QStringLiteral("counterOids"), counterOids.value());
    }

    // Without this key, or with it false, profile fields in the input are neither checked nor
    // copied, so stale detection data does not survive a switch to manual setup.
    if (!config.contains(QLatin1String("automaticSetup"))) return output;
    const QJsonValue automaticSetup = config.value(QLatin1String("automaticSetup"));
    if (!automaticSetup.isBool()) return invalid("automatic setup");
    output.insert(QStringLiteral("automaticSetup"), automaticSetup);
    if (!automaticSetup.toBool()) return output;

    const QJsonValue profileId = config.value(QLatin1String("profileId"));
    if (!isTrimmedText(profileId, 100) || !matches(identifierPattern(), profileId.toString())) {
        return invalid("detected profile");
    }
    // The upper bound keeps the revision within the whole numbers a JSON double holds exactly.
    const QJsonValue profileRevision = config.value(QLatin1String("profileRevision"));
    if (!isWholeNumberInRange(profileRevision, 1, kMaxSafeInteger)) {
        return invalid("detected profile");
    }
    const QJsonValue detectedModel = config.value(QLatin1String("detectedModel"));
    if (!isTrimmedText(detectedModel, 512)) return invalid("detected profile");
    output.insert(QStringLiteral("profileId"), profileId);
    output.insert(QStringLiteral("profileRevision"), profileRevision);
    output.insert(QStringLiteral("detectedModel"), detectedModel);

    if (config.contains(QLatin1String("detectedObjectId"))) {
        const QJsonValue objectId = config.value(QLatin1String("detectedObjectId"));
        const QString text = objectId.toString();
        // An empty object ID is accepted and kept. The type test is needed because toString turns
        // a non-string into that same empty text.
        if (!objectId.isString() || text.size() > 512 ||
            (!text.isEmpty() && !matches(objectIdPattern(), text))) {
            return invalid("printer identity");
        }
        output.insert(QStringLiteral("detectedObjectId"), objectId);
    }
    return output;
}

Result<QString> validateNewPrinterName(const QString& name) {
    if (!isPlainText(name)) return invalid("printer name or host");
    return name;
}

Result<QString> validatePrinterId(const QJsonValue& value) {
    const QString text = value.toString();
    // Unlike the ID inside a configuration, this one is not trimmed, so surrounding spaces make it
    // invalid.
    if (!value.isString() || text.size() > 100 || !matches(identifierPattern(), text)) {
        return Error{QStringLiteral("invalid-input"),
                     QStringLiteral("Invalid settings or credentials")};
    }
    return text;
}

}  // namespace orv
