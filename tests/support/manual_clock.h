#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include <QDateTime>
#include <QPointer>

#include "core/clock.h"

namespace orv::test {

// A clock that moves only when the test moves it: wall and monotonic time together, firing the
// waits they pass. Clocks handed out follow later changes and outlive the ManualClock.
class ManualClock {
public:
    explicit ManualClock(QDateTime now = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC))
        : state_(std::make_shared<State>()) {
        state_->wallTime = std::move(now);
    }

    // Sets the wall time alone, as a user changing the system clock would.
    void set(const QDateTime& now) { state_->wallTime = now; }
    // Moves both times on (the wall time alone when going back) and fires the waits now due.
    void advance(qint64 milliseconds) {
        state_->wallTime = state_->wallTime.addMSecs(milliseconds);
        if (milliseconds > 0) state_->monotonicTime += milliseconds;
        state_->fireDue();
    }
    QDateTime now() const { return state_->wallTime; }
    qint64 monotonicMs() const { return state_->monotonicTime; }
    // How many waits have not fired yet.
    int waiting() const { return int(state_->waits.size()); }

    TimeSource source() const { return TimeSource(state_); }
    Clock clock() const { return source().wallClock(); }
    MillisecondClock wallMilliseconds() const { return source().wallMilliseconds(); }
    MillisecondClock monotonic() const { return source().monotonicClock(); }

private:
    struct Wait {
        qint64 due = 0;
        QPointer<QObject> context;
        std::function<void()> fire;
    };
    struct State final : TimeSource::Source {
        QDateTime wallTime;
        qint64 monotonicTime = 1'000'000;
        std::vector<Wait> waits;

        QDateTime wall() const override { return wallTime; }
        qint64 monotonic() const override { return monotonicTime; }
        void after(qint64 milliseconds, QObject* context, std::function<void()> fire) override {
            waits.push_back(
                {monotonicTime + std::max<qint64>(milliseconds, 0), context, std::move(fire)});
        }
        // Waits added while firing count from the new time, so they wait for the next move.
        void fireDue() {
            std::vector<Wait> due;
            for (auto it = waits.begin(); it != waits.end();) {
                if (it->due <= monotonicTime) {
                    due.push_back(std::move(*it));
                    it = waits.erase(it);
                } else {
                    ++it;
                }
            }
            std::stable_sort(due.begin(), due.end(),
                             [](const Wait& a, const Wait& b) { return a.due < b.due; });
            for (Wait& wait : due) {
                if (wait.context) wait.fire();
            }
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace orv::test
