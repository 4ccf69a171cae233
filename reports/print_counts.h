#pragma once

#include <QJsonObject>
#include <QString>

namespace orv {

// {value: null, availability: "unsupported", observedAt: null}.
QJsonObject unsupportedSection();

// The colour, mono and total counter sections of a latest snapshot: {color, mono, total}, each a
// section whose value, when present, is {value: the count, unit}.
QJsonObject derivePrintCounts(const QJsonObject& latest);

// "<count> pages", with " (stale)" unless the section is available; "Unavailable" without a count.
QString counterCell(const QJsonObject& section);

}  // namespace orv
