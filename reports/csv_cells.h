#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonValue>
#include <QString>

namespace orv {

// A cell's text: empty for null, strings as they are, numbers as printf's %.16g.
QString cellText(const QJsonValue& value);

// The quoted, formula-guarded cells joined by commas, as UTF-8 ending in CR LF.
QByteArray csvLine(const QJsonArray& cells);

// Appends one cell of stored UTF-8 text to a line, exactly as csvLine writes that text.
void appendCsvCell(QByteArray& line, QByteArrayView utf8);

}  // namespace orv
