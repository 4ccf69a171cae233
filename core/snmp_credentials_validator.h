#pragma once

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

namespace orv {

// The credentials for a printer of SNMP `version` ("1", "2c" or "3"), reduced to the keys that
// version uses; any defect gives "invalid-input" "Invalid settings or credentials" with no hint
// which key failed, so secrets never show in an answer.
[[nodiscard]] Result<QJsonObject> validateSnmpCredentials(const QJsonObject& credentials,
                                                          const QString& version);

}  // namespace orv
