/*
 * Supplies wall time, monotonic time and delayed calls through one shared source. TimeSource
 * forwards each request to its Source; SystemSource answers from Qt's clocks and timers,
 * optionally with a substituted wall clock. The monotonic readings all come from a single
 * process-wide timer, so they can be compared with each other.
 */
#include "core/clock.h"

#include <algorithm>
#include <chrono>

#include <QElapsedTimer>
#include <QTimer>

namespace orv {
namespace {

// Started when the program is loaded, so monotonic time counts from the program's start.
const QElapsedTimer& programTimer() {
    static const QElapsedTimer timer = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return timer;
}
// Forces the timer to start during static initialization; otherwise the first reading would become
// the zero point.
[[maybe_unused]] const bool programTimerStarted = (programTimer(), true);

class SystemSource final : public TimeSource::Source {
public:
    explicit SystemSource(Clock wall) : wall_(std::move(wall)) {}

    QDateTime wall() const override { return wall_ ? wall_() : currentUtc(); }
    qint64 monotonic() const override { return monotonicMs(); }
    void after(qint64 milliseconds, QObject* context, std::function<void()> fire) override {
        // A negative wait becomes zero, so an overdue call still fires, from the context's event
        // loop rather than inside this call.
        QTimer::singleShot(std::chrono::milliseconds(std::max<qint64>(milliseconds, 0)), context,
                           std::move(fire));
    }

private:
    Clock wall_;
};

}  // namespace

TimeSource::TimeSource(std::shared_ptr<Source> source) : source_(std::move(source)) {}

QDateTime TimeSource::now() const { return source_->wall(); }

qint64 TimeSource::nowMs() const { return source_->wall().toMSecsSinceEpoch(); }

qint64 TimeSource::monotonicMs() const { return source_->monotonic(); }

void TimeSource::after(qint64 milliseconds, QObject* context, std::function<void()> fire) const {
    source_->after(milliseconds, context, std::move(fire));
}

Clock TimeSource::wallClock() const {
    // Captures the shared source, not this, so the callback stays valid after the TimeSource is
    // destroyed.
    return [source = source_] { return source->wall(); };
}

MillisecondClock TimeSource::wallMilliseconds() const {
    return [source = source_] { return source->wall().toMSecsSinceEpoch(); };
}

MillisecondClock TimeSource::monotonicClock() const {
    return [source = source_] { return source->monotonic(); };
}

TimeSource systemTime() {
    static const TimeSource system(std::make_shared<SystemSource>(Clock()));
    return system;
}

TimeSource systemTime(Clock wall) {
    // An empty function means no substitute, so the shared system source is used.
    if (!wall) return systemTime();
    return TimeSource(std::make_shared<SystemSource>(std::move(wall)));
}

QDateTime currentUtc() { return QDateTime::currentDateTimeUtc(); }

qint64 currentUtcMs() { return QDateTime::currentMSecsSinceEpoch(); }

qint64 monotonicMs() { return programTimer().elapsed(); }

}  // namespace orv
