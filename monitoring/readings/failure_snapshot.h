#pragma once

#include <QJsonObject>
#include <QString>

namespace orv {

// The snapshot stored for a poll that produced no readings at all: unreachable, every section
// failed, so the printer's history shows the attempt.
QJsonObject failureSnapshot(const QString& printerId);

}  // namespace orv
