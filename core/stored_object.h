#pragma once

#include <QByteArray>
#include <QJsonObject>

namespace orv {

// The stored bytes as one JSON object; throws "corrupt-data" "Invalid stored record" otherwise.
QJsonObject parseStoredObject(const QByteArray& bytes);

}  // namespace orv
