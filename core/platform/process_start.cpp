/*
 * Sets a private umask, then marks the descriptors above standard error close-on-exec, in one
 * system call or, if that fails, by walking /proc/self/fd.
 */
#include "core/platform/process_start.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace orv {
namespace {

void markCloseOnExecOneByOne() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return;
    const int own = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, the three standard streams, and the listing's
        // own descriptor, which closedir ends.
        if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == own) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(directory);
}

}  // namespace

void prepareProcess() {
    ::umask(077);
    // A lock or socket descriptor handed to a child would outlive this process there.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) markCloseOnExecOneByOne();
}

}  // namespace orv
