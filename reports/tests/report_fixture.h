#pragma once

#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include "core/sqlite.h"

#include "storage/tests/repository_fixture.h"

namespace orv::test {

// A printers database with the collector's schema that tests fill with plain SQL.
class ReportDatabase {
public:
    ReportDatabase();

    QString path() const { return dir_.filePath("printers.sqlite"); }
    // `latest` empty stores NULL.
    void addPrinter(const QJsonObject& config, const QJsonObject& latest);
    void addEvent(const QString& printerId, const QString& message, const QString& severity,
                  const QString& seen, bool resolved);
    void setSettings(const QJsonObject& settings);
    void addSnapshot(const QString& printerId, const QString& observedAt, const QJsonObject& data);
    void execute(const QString& sql);

private:
    sqlite3* db();

    QTemporaryDir dir_;
    ConnectionOwner connection_;
};

// A recorded snapshot whose only page count is `total`, read at `readAt` (default: `at`).
QJsonObject countSnapshot(const QString& printerId, const QString& at, qint64 total,
                          const QString& readAt = {});

// A reachable, idle printer's latest state with the given error entries and supplies.
QJsonObject latestState(const QJsonArray& bits, const QJsonArray& supplies);

}  // namespace orv::test
