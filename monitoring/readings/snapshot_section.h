#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace orv {

// A section without a current reading: availability "unsupported" or "failed".
QJsonObject unavailableSection(const QString& availability);

// A section holding a reading taken at the snapshot's attempt time.
QJsonObject availableSection(const QJsonValue& value, const QString& observedAt);

// Whether a section's value is current.
bool isAvailableSection(const QJsonValue& section);

}  // namespace orv
