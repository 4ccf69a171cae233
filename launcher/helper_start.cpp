/*
 * Turns the mode into the helper's single argument and runs it with all three streams on
 * /dev/null.
 */
#include "launcher/helper_start.h"

#include "launcher/child_process.h"

namespace orv {

int runUpdateHelper(const std::string& helper, HelperMode mode) {
    return runToCompletion({helper, mode == HelperMode::Launch ? "--launch" : "--recover"},
                           InheritedStreams{false, false, false});
}

}  // namespace orv
