#pragma once

#include <QJsonObject>

namespace orv::email {

// What an incident keeps of a recorded snapshot: its readings, the configured name and host,
// and the attempt time in the computer's local time zone.
QJsonObject eventSnapshot(const QJsonObject& recorded, const QJsonObject& printerConfig);

}  // namespace orv::email
