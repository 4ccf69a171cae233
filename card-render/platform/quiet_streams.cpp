#include "card-render/platform/quiet_streams.h"

#include <fcntl.h>
#include <unistd.h>

namespace orv {

void silenceStandardStreams() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Without the null device the streams stay as they are: closing them would let a later
    // open reuse descriptor 1 or 2, and a stray write would then land in that file.
    if (null < 0) return;
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) ::close(null);
}

}  // namespace orv
