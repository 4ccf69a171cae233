#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace orv {

bool isFiniteNumber(const QJsonValue& value);

// The value as a 64-bit integer when it is a finite number without a fractional part.
std::optional<qint64> integralValue(const QJsonValue& value);

// A number as printf's %.16g writes it.
QString numberText(double number);

// Printable text of a reading: strings, octet objects (UTF-8) and numbers; control characters
// other than tab and line feed removed, cut to 4096 UTF-16 code units.
QString readingText(const QJsonValue& value);

// Keys of a flat value map, ascending by UTF-16 code units.
QStringList sortedKeys(const QJsonObject& values);

// One row of a walked table: the index text after the column number, and its columns.
struct TableRow {
    QString index;
    QMap<int, QJsonValue> columns;

    QJsonValue column(int number) const { return columns.value(number, QJsonValue::Undefined); }
};

// Rows of a table walk below the entry OID, ordered by index text (1.10 before 1.2).
QList<TableRow> tableRows(const QJsonObject& values, const QString& entryOid);

}  // namespace orv
