#include "storage/retention_cutoff.h"

#include <QDateTime>

namespace orv {

std::optional<QString> retentionCutoff(const QString& now, qint64 ageMs) {
    if (!now.contains('T')) return std::nullopt;
    const QDateTime time = QDateTime::fromString(now, Qt::ISODateWithMs);
    if (!time.isValid()) return std::nullopt;
    return time.toUTC().addMSecs(-ageMs).toString(Qt::ISODateWithMs);
}

}  // namespace orv
