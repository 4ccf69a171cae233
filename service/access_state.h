#pragma once

#include <QJsonObject>

namespace orv {

// The access flags of a cloud state (read over its defaults, with "runtimeDenied" set when the
// registration refuses monitoring): {"managedMonitoring", "canMonitor", "cloudUploadsAllowed",
// "setupRequired"}. Monitoring itself is always allowed.
QJsonObject evaluateAccess(const QJsonObject& state);

}  // namespace orv
