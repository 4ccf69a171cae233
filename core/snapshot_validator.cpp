/*
 * Checks a polling snapshot in stages and stops at the first failure, whose label tells the stage.
 * Identity comes first, then the shape of the readings, and last the type of the values inside
 * them. That order makes a malformed reading fail as "reading model", while a well-formed one with
 * a wrong value fails as "model".
 */
#include "core/snapshot_validator.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QRegularExpression>
#include <QString>

#include "core/value_checks.h"

namespace orv {
namespace {

Error invalid(const QString& label) {
    return Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid ") + label};
}

// The limit counts UTF-8 bytes, not characters: 128 two-byte letters make 256 bytes and are
// refused. Control characters are refused, and so is U+FFFD, which decoders put in place of bytes
// they could not read.
bool isSerialText(const QString& text) {
    thread_local const QRegularExpression forbidden(QStringLiteral("[\\x00-\\x1f\\x7f\\x{fffd}]"));
    return !text.isEmpty() && text == text.trimmed() && text.toUtf8().size() <= 255 &&
           !forbidden.match(text).hasMatch();
}

// The value and its availability must agree. A null value may not claim to be "available", and a
// text value needs an observation time that is not null and may not be "unsupported".
bool isSerialReading(const QJsonObject& reading) {
    const QJsonValue value = reading.value(QLatin1String("value"));
    const QString availability = reading.value(QLatin1String("availability")).toString();
    if (value.isNull()) return availability != QLatin1String("available");
    return value.isString() && isSerialText(value.toString()) &&
           !reading.value(QLatin1String("observedAt")).isNull() &&
           availability != QLatin1String("unsupported");
}

// A missing or non-object reading yields an undefined value, which is not null and so fails the
// type checks of the callers.
QJsonValue readingValue(const QJsonObject& snapshot, const char* key) {
    return snapshot.value(QLatin1String(key)).toObject().value(QLatin1String("value"));
}

bool isCounter(const QJsonValue& entry) {
    if (!entry.isObject()) return false;
    const QJsonObject counter = entry.toObject();
    return isTrimmedText(counter.value(QLatin1String("index")), 255) &&
           isNonNegativeSafeInteger(counter.value(QLatin1String("value"))) &&
           counter.value(QLatin1String("unit")).isString();
}

}  // namespace

Result<QJsonObject> validateSnapshot(const QJsonObject& snapshot) {
    if (!isTrimmedText(snapshot.value(QLatin1String("printerId")), 100) ||
        !isIsoTimestamp(snapshot.value(QLatin1String("attemptedAt"))) ||
        !snapshot.value(QLatin1String("reachable")).isBool()) {
        return invalid(QStringLiteral("snapshot identity"));
    }
    for (const char* key : {"model", "supplies", "counters", "status"}) {
        if (!isReading(snapshot.value(QLatin1String(key)))) {
            return invalid(QStringLiteral("reading ") + QLatin1String(key));
        }
    }
    // The serial may be left out, but once the key exists, even with null, it has to pass both
    // checks.
    if (snapshot.contains(QLatin1String("serial"))) {
        const QJsonValue serial = snapshot.value(QLatin1String("serial"));
        if (!isReading(serial)) return invalid(QStringLiteral("serial reading"));
        if (!isSerialReading(serial.toObject())) return invalid(QStringLiteral("serial number"));
    }
    const QJsonValue errors = snapshot.value(QLatin1String("errors"));
    const QJsonValue diagnostics = snapshot.value(QLatin1String("diagnostics"));
    if (!errors.isObject() || !diagnostics.isArray()) {
        return invalid(QStringLiteral("snapshot diagnostics"));
    }
    for (const char* key : {"bits", "alerts"}) {
        if (!isReading(errors.toObject().value(QLatin1String(key)))) {
            return invalid(QStringLiteral("error reading"));
        }
    }
    for (const QJsonValue& diagnostic : diagnostics.toArray()) {
        if (!diagnostic.isString()) return invalid(QStringLiteral("diagnostic"));
    }
    for (const char* key : {"model", "status"}) {
        const QJsonValue value = readingValue(snapshot, key);
        if (!value.isNull() && !value.isString()) return invalid(QLatin1String(key));
    }
    for (const char* key : {"supplies", "counters"}) {
        const QJsonValue value = readingValue(snapshot, key);
        if (!value.isNull() && !value.isArray()) return invalid(QLatin1String(key));
    }
    // A null "counters" value converts to an empty array, so the loop is skipped and the snapshot
    // still passes.
    for (const QJsonValue& counter : readingValue(snapshot, "counters").toArray()) {
        if (!isCounter(counter)) return invalid(QStringLiteral("counter"));
    }
    return snapshot;
}

}  // namespace orv
