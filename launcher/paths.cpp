/*
 * Finds the running program's path and takes paths apart as plain text; the file system is asked
 * just for the program link and for an entry's existence.
 */
#include "launcher/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace orv {

std::string executablePath() {
    char buffer[PATH_MAX + 1];
    // readlink() adds no terminating zero, so the length has to be carried along.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // A full buffer may be a cut name.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer || buffer[0] != '/') {
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string parentPath(const std::string& path) {
    const auto last = path.find_last_not_of('/');
    if (last == std::string::npos) return path.empty() ? std::string() : std::string("/");
    const auto slash = path.rfind('/', last);
    if (slash == std::string::npos) return {};
    // Skips doubled separators: for "/a//b" the last slash is at 3 and the name before it ends at
    // 1, which gives "/a".
    const auto end = path.find_last_not_of('/', slash);
    if (end == std::string::npos) return "/";
    return path.substr(0, end + 1);
}

bool holdsEntry(const std::string& directory, const char* name) {
    // With lstat() a link whose target is gone still counts as an entry.
    struct stat status {};
    return ::lstat((directory + "/" + name).c_str(), &status) == 0;
}

}  // namespace orv
