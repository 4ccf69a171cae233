#include "core/clock.h"

namespace orv {

QDateTime currentUtc() { return QDateTime::currentDateTimeUtc(); }

}  // namespace orv
