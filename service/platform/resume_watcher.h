#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QDBusConnection>
#include <QObject>

namespace orv {

// Resume from suspend: login1's PrepareForSleep(false) on the system bus. While no login1 is on
// that bus (or there is no bus), the time the system spent suspended is sampled instead, and its
// growth counts as a resume.
class ResumeWatcher : public QObject {
    Q_OBJECT

public:
    // Milliseconds the system has spent suspended since boot.
    using SuspendClock = std::function<qint64()>;

    ResumeWatcher(const QDBusConnection& systemBus, SuspendClock suspendClock,
                  std::chrono::milliseconds sampleInterval, QObject* parent = nullptr);
    ~ResumeWatcher() override;

    // CLOCK_BOOTTIME minus CLOCK_MONOTONIC: the two differ only by time spent suspended.
    static qint64 suspendedMilliseconds();

    // One sample of the suspend clock; the sampler timer calls it at the sample interval.
    void sampleTick();

signals:
    void resumed();

private slots:
    void prepareForSleep(bool starting);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace orv
