/*
 * Subtracts an age in milliseconds from a time text, giving a cutoff that stored times compare
 * against as text.
 */
#include "storage/retention_cutoff.h"

#include "core/utc_time.h"

#include <QDateTime>

namespace orv {

std::optional<QString> retentionCutoff(const QString& now, qint64 ageMs) {
    if (!now.contains('T')) return std::nullopt;
    const QDateTime time = parseUtcText(now);
    if (!time.isValid()) return std::nullopt;
    return utcText(time.addMSecs(-ageMs));
}

}  // namespace orv
