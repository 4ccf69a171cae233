#pragma once

#include <QString>

namespace orv {

// Renames a file unless the target name is taken, then flushes both directories; false on failure.
bool renameWithoutReplace(const QString& from, const QString& to);

}  // namespace orv
