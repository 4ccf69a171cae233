#pragma once

#include <QJsonObject>

namespace orv {

// The JSON object type of signal and event signatures.
using Json = QJsonObject;

}  // namespace orv
