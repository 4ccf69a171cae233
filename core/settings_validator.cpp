/*
 * Rebuilds the settings object from the keys it knows, so unknown keys are dropped without an
 * error. The two numbers are required, while the port and the flags are checked and copied just
 * when present, and the first bad value rejects the whole object.
 */
#include "core/settings_validator.h"

#include <QJsonValue>

#include "core/value_checks.h"

namespace orv {
namespace {

Error invalidSettings() {
    return Error{QStringLiteral("invalid-input"),
                 QStringLiteral("Invalid settings or credentials")};
}

}  // namespace

Result<QJsonObject> normalizeSettings(const QJsonObject& settings) {
    const QJsonValue interval = settings.value(QLatin1String("intervalSeconds"));
    const QJsonValue lowToner = settings.value(QLatin1String("lowTonerPercent"));
    if (!isWholeNumberInRange(interval, 15, 3600) || !isWholeNumberInRange(lowToner, 0, 100)) {
        return invalidSettings();
    }
    QJsonObject output{{QStringLiteral("intervalSeconds"), interval},
                       {QStringLiteral("lowTonerPercent"), lowToner}};
    if (settings.contains(QLatin1String("webPort"))) {
        const QJsonValue webPort = settings.value(QLatin1String("webPort"));
        if (!isWholeNumberInRange(webPort, 1024, 65535)) return invalidSettings();
        output.insert(QStringLiteral("webPort"), webPort);
    }
    for (const char* key :
         {"notifications", "background", "startAtLogin", "webEnabled", "developerMode"}) {
        // An absent flag stays absent in the output instead of turning into false.
        if (!settings.contains(QLatin1String(key))) continue;
        QJsonValue value = settings.value(QLatin1String(key));
        // A null "webEnabled" counts as false and is stored so; a null in another flag fails the
        // check below.
        if (value.isNull() && QLatin1String(key) == QLatin1String("webEnabled")) value = false;
        if (!value.isBool()) return invalidSettings();
        output.insert(QLatin1String(key), value);
    }
    return output;
}

}  // namespace orv
