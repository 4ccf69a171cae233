// orv-settings: opens the settings, through the update helper whenever an updater is installed, so
// that an interrupted update is settled before the collector starts. It prints nothing; every
// failure of its own ends with 2.
#include <string>
#include <vector>

#include "launcher/child_process.h"
#include "launcher/collector_start.h"
#include "launcher/helper_start.h"
#include "launcher/paths.h"
#include "launcher/trust.h"
#include "launcher/updater_directory.h"
#include "updates/platform/program_names.h"

int main(int argc, char** argv) {
    const std::string self = orv::executablePath();
    if (self.empty()) return orv::kLauncherFailure;
    const std::string own = orv::parentPath(self);
    const std::string updater = orv::launcherUpdaterDirectory(self);
    if (orv::updaterInstalled(updater)) {
        const std::string helper = updater + "/" + orv::updates::kUpdateHelperProgram;
        if (!orv::isTrustedPath(helper)) return orv::kLauncherFailure;
        const bool inside = own == updater;
        const int code = orv::runUpdateHelper(
            helper, inside ? orv::HelperMode::Launch : orv::HelperMode::Recover);
        if (code != 0 || inside) return code;
    }
    return orv::runCollector(own, std::vector<std::string>(argv + 1, argv + argc));
}
