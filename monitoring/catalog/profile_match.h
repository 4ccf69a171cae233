#pragma once

#include <QJsonObject>

#include "core/headers/result.h"

namespace orv {

// The orv::PrinterProfile of the catalogue that best fits the query {"model", "objectId"}; an
// invalid catalogue fails every call, with the error its validation gives (remembered per
// catalogue content rather than found again each time).
[[nodiscard]] Result<QJsonObject> matchPrinterProfile(const QJsonObject& catalog,
                                                      const QJsonObject& query);

// Scores an already validated catalogue against the query; the second half of
// matchPrinterProfile, kept apart so its cost can be measured alone.
[[nodiscard]] Result<QJsonObject> chooseValidatedProfile(const QJsonObject& catalog,
                                                         const QJsonObject& query);

// An automatically set-up printer's configuration completed with its reader profile; any other
// configuration unchanged.
[[nodiscard]] Result<QJsonObject> resolveReadingProfile(const QJsonObject& catalog,
                                                        const QJsonObject& config);

}  // namespace orv
