#pragma once

#include <QJsonValue>

namespace orv {

// A JSON string, not empty, of at most maxLength UTF-16 code units.
inline bool isBoundedString(const QJsonValue& value, qsizetype maxLength) {
    return value.isString() && !value.toString().isEmpty() && value.toString().size() <= maxLength;
}

}  // namespace orv
