#pragma once

#include <QJsonObject>

namespace orv {

// A failed section keeps the last value it had, marked failed; anything else replaces it.
QJsonObject mergeLatestSection(const QJsonObject& current, const QJsonObject& previous);

// The snapshot merged over the printer's previous latest state (the stored latest form).
QJsonObject mergeLatestSnapshot(const QJsonObject& current, const QJsonObject& previous);

}  // namespace orv
