#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonValue>
#include <QString>

namespace orv {

// A cell's text: empty for null, strings as they are, numbers as printf's %.16g.
QString cellText(const QJsonValue& value);

// The quoted, formula-guarded cells joined by commas, as UTF-8 ending in CR LF.
QByteArray csvLine(const QJsonArray& cells);

}  // namespace orv
