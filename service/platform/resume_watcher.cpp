/*
 * Merges two sources of resume news into one signal. While login1 owns its name on the system bus,
 * its PrepareForSleep signal decides; otherwise a timer samples the suspend clock and treats a
 * large enough growth as a resume. Both paths update the same baseline, so a sleep reported by one
 * is not reported again by the other.
 */
#include "service/platform/resume_watcher.h"

#include <time.h>

#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QTimer>

namespace orv {
namespace {

const QString loginService = QStringLiteral("org.freedesktop.login1");

// A suspend shorter than this is not told apart from sampling jitter.
constexpr qint64 minimumSuspendMilliseconds = 1000;

// Rounds down to whole milliseconds: 12 s and 345,678,901 ns give 12,345.
qint64 milliseconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<qint64>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

struct ResumeWatcher::Impl {
    QDBusConnection bus;
    SuspendClock suspendClock;
    // The suspend clock's last reading, against which the next sample is compared.
    qint64 suspended = 0;
    bool loginPresent = false;
    QTimer sampler;

    explicit Impl(const QDBusConnection& systemBus) : bus(systemBus) {}
};

ResumeWatcher::ResumeWatcher(const QDBusConnection& systemBus, SuspendClock suspendClock,
                             std::chrono::milliseconds sampleInterval, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(systemBus)) {
    // The clock must hold a callable: it is called on the next line, and an empty std::function
    // would throw.
    d->suspendClock = std::move(suspendClock);
    d->suspended = d->suspendClock();
    if (d->bus.isConnected()) {
        d->bus.connect(loginService, QStringLiteral("/org/freedesktop/login1"),
                       QStringLiteral("org.freedesktop.login1.Manager"),
                       QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
        // Created before the presence query below, so an owner change around that query is still
        // delivered.
        auto* presence = new QDBusServiceWatcher(loginService, d->bus,
                                                 QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(presence, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString&, const QString& owner) {
                    d->loginPresent = !owner.isEmpty();
                    // Starts a fresh baseline, so sleep from before the change of owner is not
                    // counted by the next sample.
                    d->suspended = d->suspendClock();
                });
        // A round trip after subscribing, so the bus has the match rule before we go on.
        d->loginPresent = d->bus.interface()->isServiceRegistered(loginService).value();
    }
    d->sampler.setInterval(sampleInterval);
    connect(&d->sampler, &QTimer::timeout, this, &ResumeWatcher::sampleTick);
    d->sampler.start();
}

void ResumeWatcher::sampleTick() {
    const qint64 now = d->suspendClock();
    const qint64 slept = now - d->suspended;
    // Moves on every tick, even while login1 is present, so growth is measured per interval. From
    // 2,000 to 9,000 gives 7,000 and a resume; two ticks of 600 each give none, as they do not add
    // up.
    d->suspended = now;
    if (!d->loginPresent && slept >= minimumSuspendMilliseconds) emit resumed();
}

ResumeWatcher::~ResumeWatcher() {
    if (d->bus.isConnected()) {
        d->bus.disconnect(loginService, QStringLiteral("/org/freedesktop/login1"),
                          QStringLiteral("org.freedesktop.login1.Manager"),
                          QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    }
}

qint64 ResumeWatcher::suspendedMilliseconds() {
    // With 100,000 ms on the boot clock and 93,000 on the monotonic one, 7,000 ms were spent
    // suspended.
    return milliseconds(CLOCK_BOOTTIME) - milliseconds(CLOCK_MONOTONIC);
}

void ResumeWatcher::prepareForSleep(bool starting) {
    // login1 sends true just before the suspend; only the false after it means the system is back.
    if (starting) return;
    d->suspended = d->suspendClock();
    emit resumed();
}

}  // namespace orv
