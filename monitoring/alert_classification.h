#pragma once

#include <QJsonObject>
#include <QString>

namespace orv {

// An error entry's message without a leading maker code (123-456) or trailing counter ({7}).
QString normalizedAlertMessage(const QJsonObject& entry);

// A non-critical entry that only reports a sleep or power-saving state.
bool isSleepStateAlert(const QJsonObject& entry);

// An error entry worth an alert: critical, or neither a sleep state nor a benign state.
bool isActionableAlert(const QJsonObject& entry);

}  // namespace orv
