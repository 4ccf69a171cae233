/*
 * Reports steps of the wall clock as a Qt signal. A timer set to the far end of time is cancelled
 * by the kernel when the clock is set; this makes its descriptor readable, and the notifier's
 * handler then arms it again and emits clockChanged().
 */
#include "service/platform/clock_change_watcher.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include <QSocketNotifier>

namespace orv {
namespace {

// An absolute expiry that never comes; only the cancellation on a clock change wakes the reader.
bool arm(int fd) {
    itimerspec never{};
    never.it_value.tv_sec = std::numeric_limits<time_t>::max();
    return ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never, nullptr) == 0;
}

}  // namespace

struct ClockChangeWatcher::Impl {
    int fd = -1;
    bool armed = false;
    QSocketNotifier* notifier = nullptr;
};

ClockChangeWatcher::ClockChangeWatcher(QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>()) {
    d->fd = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (d->fd < 0) return;
    d->armed = arm(d->fd);
    d->notifier = new QSocketNotifier(d->fd, QSocketNotifier::Read, this);
    connect(d->notifier, &QSocketNotifier::activated, this, [this] {
        std::uint64_t expirations = 0;
        const ssize_t count = ::read(d->fd, &expirations, sizeof expirations);
        if (count < 0 && errno == ECANCELED) {
            // Armed before the signal goes out, so a slot that asks active() gets the new state.
            d->armed = arm(d->fd);
            emit clockChanged();
        } else if (count >= 0) {
            d->armed = arm(d->fd);
        }
    });
}

ClockChangeWatcher::~ClockChangeWatcher() {
    if (d->fd < 0) return;
    // Must go before the descriptor is closed, or it would still be watching a number the system
    // may reuse.
    delete d->notifier;
    ::close(d->fd);
}

bool ClockChangeWatcher::active() const { return d->fd >= 0 && d->armed; }

}  // namespace orv
