#pragma once

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

namespace orv {

inline constexpr qint64 kSupportTrustReadLimit = 12288;
inline constexpr qint64 kSupportCatalogReadLimit = 280000;

// <directory>/<sha256(serverKey) in hex>-<kind>.json; kind is "trust" or "catalog".
QString supportFilePath(const QString& directory, const QString& serverKey, const QString& kind);

// The JSON object of a private file of at most limit bytes; an empty object when the file is
// missing, linked, shared, too large or not a JSON object.
QJsonObject readSupportJson(const QString& path, qint64 limit);

// Replaces path atomically with the object's compact JSON, owner-only, inside the private
// directory; "storage" "Could not store printer support settings" on any failure.
[[nodiscard]] Result<QJsonObject> writeSupportJson(const QString& directory, const QString& path,
                                                   const QJsonObject& object);

}  // namespace orv
