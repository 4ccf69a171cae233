#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <functional>

namespace orv {

// Turns a stream's flat value map into a section value.
using SectionDecoder = std::function<QJsonValue(const QJsonObject& values)>;

// Stream {"values", "complete", "unsupported"} to section: unsupported, failed when incomplete,
// available when values exist (or allowEmpty), else unsupported.
QJsonObject decodeSection(const QJsonObject& stream, const QString& observedAt,
                          const SectionDecoder& decoder, bool allowEmpty);

// The printer's one serial number across its general-table rows.
QJsonObject decodeSerial(const QJsonObject& stream, const QString& observedAt);

QJsonValue decodeModel(const QJsonObject& values);
QJsonArray decodeSupplies(const QJsonObject& values);
QJsonArray decodeMarkerCounters(const QJsonObject& values);
QString decodePrinterStatus(const QJsonObject& values);
QJsonArray decodeErrorBits(const QJsonObject& values);

// Printer alert-table rows as error entries. quietZero and unknownAlert enable the Pantum rules;
// unspecifiedAlertSeen is set when an unknown Pantum alert was dropped.
QJsonArray decodePrinterAlerts(const QJsonObject& values, bool quietZero, bool unknownAlert,
                               bool& unspecifiedAlertSeen);

}  // namespace orv
