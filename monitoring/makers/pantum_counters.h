#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

namespace orv {

// The Pantum private page counters a poll reads: 1.3.6.1.4.1.40093.10.3.<suffix>.
inline constexpr char kPantumCounterPrefix[] = "1.3.6.1.4.1.40093.10.3.";
inline constexpr const char* kPantumCounterSuffixes[] = {"1.2", "3.1", "1.3", "3.2", "1.4", "3.3"};

// The Pantum private page counter kPantumCounterPrefix<suffix> from stream "pantum:<suffix>",
// when that stream was read completely and holds a 32-bit count.
std::optional<qint64> readPantumCounter(const QJsonObject& streams, const QString& suffix);

// A Pantum total counter; when the printer lacks it, the sum of its two parts, and source then
// names the ":<tag>-components" it was summed from.
std::optional<qint64> readPantumTotal(const QJsonObject& streams, const QString& suffix,
                                      const QString& partA, const QString& partB,
                                      const QString& tag, QString& source);

}  // namespace orv
