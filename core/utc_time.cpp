/*
 * Converts times to UTC text for storage and parses such text back.
 */
#include "core/utc_time.h"

namespace orv {

QString utcText(const QDateTime& time) { return time.toUTC().toString(Qt::ISODateWithMs); }

QDateTime parseUtcText(const QString& text) {
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

}  // namespace orv
