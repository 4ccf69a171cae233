#pragma once

#include <functional>

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

class QIODevice;

namespace orv {

struct ExportContext {
    QString databasePath;
    // True means "stop"; empty means never cancelled. Called from the export's own thread.
    std::function<bool()> cancelled;
};

// Writes the header line and one CSV line per row of the kind ("fleet", "report", "history" or
// "usage") to the device; {rows, bytes}. Reads through its own read-only connection inside one
// read transaction.
Result<QJsonObject> exportReport(const ExportContext& context, const QString& kind,
                                 const QJsonObject& filters, QIODevice& output);

// The SQLite progress callback of an export: 1 interrupts the running statement.
int exportProgress(const ExportContext& context);

}  // namespace orv
