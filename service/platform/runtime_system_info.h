#pragma once

#include <QJsonArray>
#include <QJsonObject>

namespace orv {

// The full paths of the modules loaded in this process, in the loader's order: the program first,
// then each shared object. Names that are not absolute paths (the kernel's virtual object) are
// skipped; at most 1024 entries.
QJsonArray loadedModules();

// {platform, architecture, qtVersion, modules} of the runtime information.
QJsonObject runtimeSystemInfo();

}  // namespace orv
