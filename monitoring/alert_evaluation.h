#pragma once

#include <QJsonArray>
#include <QJsonObject>

namespace orv {

// The printer's new alert state from its previous keys and a fresh snapshot:
// {"keys": sorted active keys, "fresh": messages of the keys that just became active}.
QJsonObject evaluateAlerts(const QJsonArray& previousKeys, const QJsonObject& snapshot,
                           int lowTonerPercent);

}  // namespace orv
