#pragma once

#include <QJsonObject>

#include "core/headers/result.h"

namespace orv {

// Raw SNMP reading streams of one poll ({"config", "attemptedAt", "reachable", "limit",
// "streams"}) to a snapshot. Defects of the printer's answers become section availabilities
// and diagnostics, never errors.
Result<QJsonObject> decodeReadings(const QJsonObject& raw);

}  // namespace orv
