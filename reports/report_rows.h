#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace orv {

// The column headers of "fleet", "report", "history" or "usage"; throws "invalid-input"
// "Invalid report kind" for any other kind.
QStringList reportHeaders(const QString& kind);

// The cells of one row. `source` is the printer's configuration, the event row or the usage row;
// `latest`, `openEvents` and the threshold matter only to "fleet" and "report".
QJsonArray reportRow(const QString& kind, const QJsonObject& source, const QJsonObject& latest,
                     const QJsonArray& openEvents, int lowTonerPercent);

}  // namespace orv
