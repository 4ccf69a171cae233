/*
 * Builds the value, observedAt and availability triple of a snapshot section and recognises a
 * current one by its availability alone.
 */
#include "monitoring/readings/snapshot_section.h"

namespace orv {

QJsonObject unavailableSection(const QString& availability) {
    return {{"value", QJsonValue::Null},
            {"observedAt", QJsonValue::Null},
            {"availability", availability}};
}

QJsonObject availableSection(const QJsonValue& value, const QString& observedAt) {
    return {{"value", value}, {"observedAt", observedAt}, {"availability", "available"}};
}

// A null or missing section converts to an empty object and so is not available.
bool isAvailableSection(const QJsonValue& section) {
    return section.toObject().value("availability") == QJsonValue("available");
}

}  // namespace orv
