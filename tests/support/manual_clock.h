#pragma once

#include <memory>

#include <QDateTime>

#include "core/clock.h"

namespace orv::test {

// A clock that moves only when the test moves it. Clocks handed out follow later changes.
class ManualClock {
public:
    explicit ManualClock(QDateTime now = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC))
        : now_(std::make_shared<QDateTime>(std::move(now))) {}

    void set(const QDateTime& now) { *now_ = now; }
    void advance(qint64 milliseconds) { *now_ = now_->addMSecs(milliseconds); }
    QDateTime now() const { return *now_; }
    Clock clock() const {
        return [now = now_] { return *now; };
    }

private:
    std::shared_ptr<QDateTime> now_;
};

}  // namespace orv::test
