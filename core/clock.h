#pragma once

#include <functional>

#include <QDateTime>

namespace orv {

// The current time as the parts see it; production passes currentUtc, tests a manual clock.
using Clock = std::function<QDateTime()>;

// The current time in UTC.
QDateTime currentUtc();

}  // namespace orv
