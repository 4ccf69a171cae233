/*
 * Derives the updater root from the environment; a variable that is unset, empty or relative
 * counts as absent and the next one is tried.
 */
#include "updates/platform/updater_root.h"

#include <cstdlib>

namespace orv::updates {
namespace {

std::string absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

}  // namespace

std::string updaterRoot() {
    if (std::string root = absoluteVariable("LOCALAPPDATA"); !root.empty()) return root;
    if (std::string root = absoluteVariable("XDG_DATA_HOME"); !root.empty()) return root;
    if (std::string home = absoluteVariable("HOME"); !home.empty()) {
        // A HOME of "/" gives "/.local/share", without a doubled slash.
        return home.back() == '/' ? home + ".local/share" : home + "/.local/share";
    }
    return {};
}

}  // namespace orv::updates
