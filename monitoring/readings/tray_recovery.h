#pragma once

#include <QJsonObject>

#include "monitoring/readings/reading_values.h"

namespace orv {

// Whether an input-tray row reports an available tray of sheets holding paper (or none, when
// allowEmpty).
bool isInputTrayReady(const TableRow& input, bool allowEmpty);

// Drops the low-paper alerts (and the matching low-paper error bits) that a CM270ADN keeps
// after its tray was refilled, when the fresh input table shows the tray ready. True when an
// alert was resolved.
bool applyTrayRecovery(QJsonObject& alertsSection, QJsonObject& bitsSection,
                       const QJsonObject& alertValues, const QJsonObject& inputValues);

}  // namespace orv
