#pragma once

#include <QString>

namespace orv {

// The full path of the running program; empty when it cannot be read or would not fit 32,768
// bytes.
QString executablePath();

}  // namespace orv
