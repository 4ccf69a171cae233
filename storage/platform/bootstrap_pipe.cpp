/*
 * Recognizes, polls and reads a pipe through POSIX calls; asking for the waiting bytes first lets
 * a caller read only when there is something to read.
 */
#include "storage/platform/bootstrap_pipe.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orv {

bool isPipeDescriptor(int descriptor) {
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 && S_ISFIFO(status.st_mode);
}

long waitingPipeBytes(int descriptor) {
    int waiting = 0;
    if (::ioctl(descriptor, FIONREAD, &waiting) != 0 || waiting < 0) return -1;
    // Buffered bytes are reported before the hang-up check, so a line can still be read after its
    // writer has closed.
    if (waiting > 0) return waiting;
    // An empty pipe whose writer closed stays empty: report it as a broken pipe.
    pollfd state{descriptor, POLLIN, 0};
    const int polled = ::poll(&state, 1, 0);
    if (polled < 0 && errno != EINTR) return -1;
    if (polled > 0 && (state.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return -1;
    return 0;
}

long readPipeBytes(int descriptor, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

}  // namespace orv
