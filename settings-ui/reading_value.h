#pragma once

#include <QJsonValue>
#include <QString>

namespace orv {

// One reading's value as the readings tree shows it: "Unavailable" for null, text as it is,
// numbers in their shortest form (16 significant digits), "Yes"/"No", nothing for containers.
QString formatReadingValue(const QJsonValue& value);

}  // namespace orv
