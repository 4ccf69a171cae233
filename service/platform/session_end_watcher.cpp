/*
 * Carries termination signals from handler context into the Qt event loop. The handler writes one
 * byte to a non-blocking pipe, and a socket notifier drains it and emits sessionEnding(). Handlers
 * and pipe are process-wide, so each watcher saves what it replaced and restores it; nested
 * watchers must therefore be destroyed in reverse order of creation.
 */
#include "service/platform/session_end_watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

#include <QSocketNotifier>

namespace orv {
namespace {

constexpr std::array<int, 3> endSignals{SIGTERM, SIGHUP, SIGINT};

// A signal handler gets no context pointer, so it finds the write end here; -1 means there is
// nowhere to write.
std::atomic<int> signalPipe{-1};

extern "C" void noteSessionEnd(int) {
    // write() may change errno, which the interrupted code might be about to read.
    const int saved = errno;
    const int fd = signalPipe.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char byte = 1;
        if (::write(fd, &byte, 1) < 0) {
            // A full pipe already holds a wake-up.
        }
    }
    errno = saved;
}

}  // namespace

struct SessionEndWatcher::Impl {
    int readEnd = -1;
    int writeEnd = -1;
    int previousPipe = -1;
    bool installed = false;
    std::array<struct sigaction, endSignals.size()> previous{};
    QSocketNotifier* notifier = nullptr;
};

SessionEndWatcher::SessionEndWatcher(QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>()) {
    int ends[2];
    // Non-blocking on both ends: the handler cannot hang on a full pipe, and the drain loop ends
    // once the pipe is empty.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    d->readEnd = ends[0];
    d->writeEnd = ends[1];
    // Published before the handlers are installed, so the first signal already finds the pipe.
    d->previousPipe = signalPipe.exchange(d->writeEnd);

    struct sigaction action {};
    action.sa_handler = noteSessionEnd;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    d->installed = true;
    for (size_t i = 0; i < endSignals.size(); ++i) {
        // One failure makes active() false, yet the remaining signals are still installed and
        // delivered.
        if (::sigaction(endSignals[i], &action, &d->previous[i]) != 0) d->installed = false;
    }

    d->notifier = new QSocketNotifier(d->readEnd, QSocketNotifier::Read, this);
    connect(d->notifier, &QSocketNotifier::activated, this, [this] {
        char buffer[64];
        bool received = false;
        // Empties the pipe, so several signals that arrived together cause a single
        // sessionEnding().
        for (;;) {
            const ssize_t count = ::read(d->readEnd, buffer, sizeof buffer);
            if (count > 0) {
                received = true;
                continue;
            }
            if (count < 0 && errno == EINTR) continue;
            break;
        }
        if (received) emit sessionEnding();
    });
}

SessionEndWatcher::~SessionEndWatcher() {
    // Without a pipe the constructor changed nothing, so there is nothing to restore.
    if (d->readEnd < 0) return;
    for (size_t i = 0; i < endSignals.size(); ++i) {
        ::sigaction(endSignals[i], &d->previous[i], nullptr);
    }
    // Handlers and pipe number are put back before the descriptors close, as a closed number could
    // be reused for another file.
    signalPipe.store(d->previousPipe);
    delete d->notifier;
    ::close(d->readEnd);
    ::close(d->writeEnd);
}

bool SessionEndWatcher::active() const { return d->readEnd >= 0 && d->installed; }

}  // namespace orv
