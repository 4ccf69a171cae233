#include "cloud/sync_impl.h"

namespace orv {

void Sync::applyCheckIn(const QJsonObject&) {
    // Until answers are applied a check-in must not pass as a success: the contact fails and
    // backs off like any other.
    throwError("unsupported", "Cloud check-in answers are not handled yet");
}

}  // namespace orv
