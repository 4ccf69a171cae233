/*
 * Picks the updater directory by looking for an installation record beside the launcher first,
 * then falling back to a fixed place under the updater root.
 */
#include "launcher/updater_directory.h"

#include "launcher/paths.h"
#include "updates/platform/updater_root.h"

namespace orv {
namespace {

constexpr char kInstallationRecord[] = "installation.json";

}  // namespace

std::string launcherUpdaterDirectory(const std::string& launcherPath) {
    const std::string own = parentPath(launcherPath);
    if (!own.empty() && holdsEntry(own, kInstallationRecord)) return own;
    const std::string root = updates::updaterRoot();
    if (root.empty()) return {};
    // Returned without looking for the record there, so a non-empty result does not prove an
    // installation.
    return root + "/ORVHarborlamp/updater";
}

bool updaterInstalled(const std::string& updaterDirectory) {
    return !updaterDirectory.empty() && holdsEntry(updaterDirectory, kInstallationRecord);
}

}  // namespace orv
