#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "core/headers/result.h"

namespace orv {

// The normalised printer configuration (orv::PrinterConfig) holding only known keys, or the first
// failure as "invalid-input" "Invalid <label>". The argument is never changed.
[[nodiscard]] Result<QJsonObject> validatePrinterConfig(const QJsonObject& config);

// A name given anew (saved, renamed, restored) must also be plain text: names reach notification
// titles, reports and e-mail subjects. Names already stored stay as they are.
[[nodiscard]] Result<QString> validateNewPrinterName(const QString& name);

// An identifier that arrives by itself; "invalid-input" "Invalid settings or credentials"
// otherwise.
[[nodiscard]] Result<QString> validatePrinterId(const QJsonValue& value);

}  // namespace orv
