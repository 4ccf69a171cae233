#pragma once

#include <QColor>
#include <QJsonObject>
#include <QString>

namespace orv {

// An ISO 8601 time (with milliseconds) in the zone (the system's when empty or unknown), as
// "d MMM, h:mm AP" and the zone's abbreviation in the default locale; "Not yet recorded" when the
// text is no such time.
QString formatTimestamp(const QString& iso, const QString& zone);

// How a printer row object reads, and its colour, wherever it is shown.
QString printerStatusText(const QJsonObject& row);
QColor printerStatusColor(const QJsonObject& row);

// A supply's colour from its description: cyan, magenta, yellow, else black.
QColor supplyColor(const QJsonObject& supply);

}  // namespace orv
