#pragma once

#include <QString>

namespace orv {

// The model name of a Pantum printer from its system description, empty for other makers.
QString pantumModelName(const QString& description);

}  // namespace orv
