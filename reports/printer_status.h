#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace orv {

// "Unavailable", "Unreachable", "Not ready", "Printing", "Warming up" or "Ready".
QString readyToPrint(const QJsonObject& latest, const QJsonArray& openEvents);

// "Awaiting first check", "Offline", "Error", "Warning", "Sleeping", "Ready", "Printing",
// "Warming up" or "Unknown".
QString printerStatusLabel(const QJsonObject& latest, const QJsonArray& openEvents,
                           int lowTonerPercent);

// The messages of the actionable entries, in order, joined by "; ".
QString issueText(const QJsonArray& entries);

}  // namespace orv
