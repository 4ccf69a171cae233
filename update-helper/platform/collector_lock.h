#pragma once

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

namespace orv::updates {

// Repairs the hand-over link that an interrupted helper left on the data directory's
// collector.lock, so that a collector can take the directory again: {} when the lock file has
// one name (or none, or the directory is missing).
Result<QJsonObject> settleCollectorLock(const QString& directory);

}  // namespace orv::updates
