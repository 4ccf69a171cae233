#pragma once

#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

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
    void execute(const QString& sql);

private:
    QTemporaryDir dir_;
};

// A reachable, idle printer's latest state with the given error entries and supplies.
QJsonObject latestState(const QJsonArray& bits, const QJsonArray& supplies);

}  // namespace orv::test
