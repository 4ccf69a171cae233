#pragma once

#include <QJsonObject>
#include <QStringList>

namespace orv {

// True when every member name of the object is in allowed (exact comparison); missing names are
// not required.
bool hasOnlyKeys(const QJsonObject& object, const QStringList& allowed);

}  // namespace orv
