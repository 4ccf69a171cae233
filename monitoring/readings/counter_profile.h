#pragma once

#include <QJsonObject>
#include <QString>

namespace orv {

// Identity of a printer's count source; snapshots with equal profiles have comparable counts.
QString computeCounterProfile(const QJsonObject& config);

}  // namespace orv
