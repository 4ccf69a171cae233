#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace orv {

// The build identity record exactly as this program carries it in its ".hlu_id" section: the
// compact JSON text up to the first NUL byte.
QByteArray buildIdentityRecord();

// The running kernel's release as major.minor.patch, missing parts 0.
QString operatingSystemVersion();

}  // namespace orv

namespace orv::updates {

// The build identity record plus "osVersion".
QJsonObject buildIdentity();

}  // namespace orv::updates
