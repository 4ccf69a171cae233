/*
 * Rejects a JSON object at its first unlisted member name; an empty object passes.
 */
#include "core/json_keys.h"

namespace orv {

bool hasOnlyKeys(const QJsonObject& object, const QStringList& allowed) {
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!allowed.contains(it.key(), Qt::CaseSensitive)) return false;
    }
    return true;
}

}  // namespace orv
