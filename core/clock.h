#pragma once

#include <functional>
#include <memory>

#include <QDateTime>

class QObject;

namespace orv {

// The wall time as a part reads it; production passes currentUtc, tests a manual clock's.
using Clock = std::function<QDateTime()>;
// Milliseconds as a part reads them: since the Unix epoch on the wall clock, or on the monotonic
// clock, which never goes back.
using MillisecondClock = std::function<qint64()>;

// The collector's one clock: wall time (UTC) and monotonic milliseconds from one source, and
// waits measured on the monotonic time. Copies share the source. The collector runs on
// systemTime(); tests on a manual clock, which moves both times and fires the waits it passes.
class TimeSource {
public:
    class Source {
    public:
        virtual ~Source() = default;
        virtual QDateTime wall() const = 0;
        virtual qint64 monotonic() const = 0;
        virtual void after(qint64 milliseconds, QObject* context, std::function<void()> fire) = 0;
    };

    explicit TimeSource(std::shared_ptr<Source> source);

    QDateTime now() const;
    qint64 nowMs() const;
    qint64 monotonicMs() const;
    // Calls fire once, on the context's thread, when the monotonic time has moved on by
    // milliseconds; never once the context is gone.
    void after(qint64 milliseconds, QObject* context, std::function<void()> fire) const;

    // The callbacks the parts take; each keeps the source alive.
    Clock wallClock() const;
    MillisecondClock wallMilliseconds() const;
    MillisecondClock monotonicClock() const;

private:
    std::shared_ptr<Source> source_;
};

// The system's clock: UTC wall time, monotonic milliseconds since the program started and Qt
// timers; or, for a caller that was handed a wall clock, that wall time beside the rest.
TimeSource systemTime();
TimeSource systemTime(Clock wall);

// The system's UTC time, as milliseconds since the Unix epoch, and its monotonic milliseconds.
QDateTime currentUtc();
qint64 currentUtcMs();
qint64 monotonicMs();

}  // namespace orv
