/*
 * Builds the collector's command line from the launcher's arguments and runs it. The arguments
 * choose the mode, and the mode decides both the leading option and whether the child keeps the
 * launcher's standard streams.
 */
#include "launcher/collector_start.h"

#include <fcntl.h>

#include <string_view>

#include "launcher/child_process.h"
#include "updates/platform/program_names.h"

namespace orv {

bool wantsSettingsMode(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
        // The position does not matter: {"--data-dir", "D", "--version"} is settings mode too,
        // while "--smoke" lacks the last hyphen and is not.
        if (argument == "--version" || argument == "--help" ||
            std::string_view(argument).starts_with("--smoke-")) {
            return true;
        }
    }
    return false;
}

int runCollector(const std::string& directory, const std::vector<std::string>& arguments) {
    const bool settings = wantsSettingsMode(arguments);
    std::vector<std::string> command{directory + "/" + updates::kCollectorProgram,
                                     settings ? "--settings" : "--open"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // A closed standard descriptor becomes /dev/null: never left for the child's first open.
    InheritedStreams inherited{false, false, false};
    if (settings) {
        // F_GETFD fails on a closed descriptor, which makes this a test for an open one.
        for (int fd = 0; fd < 3; ++fd) inherited[fd] = ::fcntl(fd, F_GETFD) != -1;
    }
    return runToCompletion(command, inherited);
}

}  // namespace orv
