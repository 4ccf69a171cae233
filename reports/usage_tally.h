#pragma once

#include <optional>
#include <vector>

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "reports/usage_options.h"

namespace orv {

// One printer's usage rows, built reading by reading from its snapshots in time order. Only the
// last reading per counter source and the rows by period and unit are kept.
class UsageTally {
public:
    UsageTally(const UsageOptions& options, ZoneDays& days, QString printerId, QString name);

    // A stored snapshot; `observedAt` is the time it was recorded.
    void add(const QJsonObject& snapshot, const QString& observedAt);
    // The row objects {printerId, name, period, unit, color, mono, total, notes}.
    std::vector<QJsonObject> rows() const;

private:
    struct Reading {
        qint64 counter = 0;
        QString unit;
        QString observedAt;
        QString identity;
        // Worked out once per reading: its calendar day in the zone and its time.
        QString day;
        qint64 msecs = 0;
    };
    struct Row {
        QString period;
        QString unit;
        std::optional<qint64> counts[3];
        QStringList notes;
    };

    void addReading(int source, const QJsonObject& section, const QJsonObject& snapshot,
                    const QString& period);
    static void note(Row& row, const QString& text);

    const UsageOptions& options_;
    ZoneDays& days_;
    QString printerId_;
    QString name_;
    std::optional<Reading> last_[3];
    QHash<QString, Row> rows_;
};

}  // namespace orv
