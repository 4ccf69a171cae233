/*
 * Maps a delivery state to its display text, so "failed", which has no wording of its own, becomes
 * "Failed".
 */
#include "settings-ui/delivery_state.h"

#include <QString>

namespace orv {

QString deliveryStateLabel(const QString& state) {
    if (state == QLatin1String("accepted")) return QStringLiteral("Accepted by SMTP");
    if (state == QLatin1String("retry-scheduled")) return QStringLiteral("Retry scheduled");
    if (state == QLatin1String("unconfirmed")) return QStringLiteral("Unconfirmed");
    // Returns before at(0), which must not be called on an empty string.
    if (state.isEmpty()) return state;
    return state.at(0).toUpper() + state.mid(1);
}

}  // namespace orv
