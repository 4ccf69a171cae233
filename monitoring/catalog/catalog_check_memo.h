#pragma once

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

namespace orv {

// What validateSupportCatalog answers for the catalogue, remembered per distinct catalogue
// content, so that matching against one catalogue again and again validates it once. Safe from
// any thread.
[[nodiscard]] Result<QJsonObject> checkSupportCatalogOnce(const QJsonObject& catalog,
                                                          const QString& collectorVersion);

}  // namespace orv
