#pragma once

#include <QDateTime>
#include <QString>

namespace orv {

// Time text as the collector stores and sends it: UTC, ISO 8601 with milliseconds
// ("2026-03-01T10:00:00.000Z"); empty for an invalid time.
QString utcText(const QDateTime& time);

// Such a text read back (an ISO 8601 time with or without milliseconds); invalid when empty or
// malformed.
QDateTime parseUtcText(const QString& text);

}  // namespace orv
