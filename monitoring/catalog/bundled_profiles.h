#pragma once

#include <QJsonObject>

namespace orv {

// Registers the compiled-in printer-support resources; safe to call from any thread, any number
// of times.
void registerSupportResources();

// The shipped catalogue as stored (not validated); an empty object when it cannot be read.
QJsonObject loadBundledProfiles();

}  // namespace orv
