/*
 * Walks from an absolute path up through its parents and fails at the first level that is missing,
 * a symbolic link or not trusted.
 */
#include "launcher/trust.h"

#include <sys/stat.h>

#include "launcher/paths.h"

namespace orv {

bool isTrustedPath(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    std::string current = path;
    for (int depth = 0;; ++depth) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) return false;
        if (!isTrustedObject(current, depth < 2)) return false;
        std::string parent = parentPath(current);
        // Only a directory that is its own parent ends the walk with success.
        if (parent == current) return true;
        current = std::move(parent);
    }
}

}  // namespace orv
