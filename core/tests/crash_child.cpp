// Starts crash reporting, holds a secret, records the unexpected failure, then ends as told:
//   core_crash_child <data directory> <process name>
//   exit|raise-segv|null-write|stack-overflow|abort
// The secret is taken from ORV_TEST_MARKER.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include <QByteArray>
#include <QString>

#include "core/crash_reporting.h"
#include "core/secure_bytes.h"

namespace {

int* volatile nowhere = nullptr;
volatile int depthLimit = 0;

// A real fault, also in the sanitizer build (which would otherwise report the store and exit).
__attribute__((noinline, no_sanitize("undefined"))) void writeNowhere() { *nowhere = 1; }

__attribute__((noinline)) int recurse(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depthLimit != 0 && depth > depthLimit) return 0;
    return recurse(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    if (argc != 4) return 64;
    bool started = false;
    if (!orv::initializeCrashReporting(started, QString::fromLocal8Bit(argv[1]),
                                       QString::fromLocal8Bit(argv[2])))
        return 3;
    const char* marker = std::getenv("ORV_TEST_MARKER");
    const orv::SecureBytes secret(marker, marker != nullptr ? std::strlen(marker) : 0);
    orv::reportUnexpectedFailure(started);

    const QByteArray action(argv[3]);
    if (action == "raise-segv") raise(SIGSEGV);
    if (action == "null-write") writeNowhere();
    if (action == "stack-overflow") return recurse(0);
    if (action == "abort") std::abort();
    orv::closeCrashReporting(started);
    return secret.empty() ? 4 : 0;
}
