/*
 * Switches on the JSON type, so an absent value reads the same as null, and arrays and objects
 * fall through to the default's null string.
 */
#include "settings-ui/reading_value.h"

namespace orv {

QString formatReadingValue(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            return QStringLiteral("Unavailable");
        case QJsonValue::String:
            return value.toString();
        case QJsonValue::Double:
            return QString::number(value.toDouble(), 'g', 16);
        case QJsonValue::Bool:
            return value.toBool() ? QStringLiteral("Yes") : QStringLiteral("No");
        default:
            return QString();
    }
}

}  // namespace orv
