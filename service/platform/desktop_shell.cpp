/*
 * Selects the Linux implementation behind the abstract shell; the caller owns the object through
 * the returned pointer.
 */
#include "service/platform/desktop_shell.h"

#include "service/platform/linux_shell.h"

namespace orv {

DesktopShell::~DesktopShell() = default;

std::unique_ptr<DesktopShell> createDesktopShell(const QString& dataDirectory, bool trayEnabled) {
    return std::make_unique<LinuxShell>(dataDirectory, trayEnabled);
}

}  // namespace orv
