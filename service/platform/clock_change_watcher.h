#pragma once

#include <memory>

#include <QObject>

namespace orv {

// Steps of the wall clock (set by hand or by time synchronisation), from a CLOCK_REALTIME timer
// that the kernel cancels whenever the clock is set.
class ClockChangeWatcher : public QObject {
    Q_OBJECT

public:
    explicit ClockChangeWatcher(QObject* parent = nullptr);
    ~ClockChangeWatcher() override;

    // False when the timer could not be created or armed.
    bool active() const;

signals:
    void clockChanged();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace orv
