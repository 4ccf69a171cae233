/*
 * Turns raw low and high memory indications into a steady on/off signal. Each tick updates the
 * current level, restarts the time mark when the level changes, and flips the sustained state once
 * the level has held long enough. Without an available probe the timer never starts and ticks do
 * nothing.
 */
#include "monitoring/memory_pressure.h"

#include <QTimer>

namespace orv {

struct MemoryPressure::Impl {
    std::unique_ptr<MemoryProbe> probe;
    MillisecondClock clock;
    QTimer watchTimer;
    bool sustained = false;
    bool lastLow = false;
    // Clock time at which the present level, low or not, was first seen.
    qint64 since = 0;
    bool observed = false;
    bool low = false;
    bool reported = false;
    bool watching = false;
};

MemoryPressure::MemoryPressure(QObject* parent)
    : MemoryPressure(makeSystemMemoryProbe(), monotonicMs, parent) {}

MemoryPressure::MemoryPressure(std::unique_ptr<MemoryProbe> probe, MillisecondClock monotonic,
                               QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>()) {
    impl_->probe = std::move(probe);
    impl_->clock = monotonic ? std::move(monotonic) : MillisecondClock(monotonicMs);
    impl_->watching = impl_->probe && impl_->probe->available();
    impl_->watchTimer.setInterval(1000);
    connect(&impl_->watchTimer, &QTimer::timeout, this, &MemoryPressure::tick);
    if (impl_->watching) impl_->watchTimer.start();
}

MemoryPressure::~MemoryPressure() { impl_->watchTimer.stop(); }

bool MemoryPressure::watching() const { return impl_->watching; }

void MemoryPressure::tick() {
    Impl& d = *impl_;
    if (!d.watching) return;
    // An answer that is neither low nor high, or no answer, keeps the previous level, and its time
    // goes on counting.
    if (const auto indication = d.probe->query()) {
        if (indication->low) {
            d.low = true;
        } else if (indication->high) {
            d.low = false;
        }
    }
    const qint64 now = d.clock();
    if (!d.observed || d.low != d.lastLow) {
        d.observed = true;
        d.lastLow = d.low;
        d.since = now;
    }
    // Low first seen at 5000 turns the state on at the first tick from 15000 on. A break in
    // between restarts the 10 s; likewise, a new low spell restarts the 60 s needed to turn it
    // off.
    if (d.low) {
        if (!d.sustained && now - d.since >= 10000) d.sustained = true;
    } else if (d.sustained && now - d.since >= 60000) {
        d.sustained = false;
    }
    // The signal goes out on a change only, not on every tick.
    if (d.sustained != d.reported) {
        d.reported = d.sustained;
        emit sustainedChanged(d.sustained);
    }
}

}  // namespace orv
