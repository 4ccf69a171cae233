// The one clock: the system's waits on the event loop, the manual clock's as it moves, and the
// stored UTC time text.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QObject>

#include "core/clock.h"
#include "core/utc_time.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait.h"

namespace {

TEST(SystemTime, WaitsOnTheEventLoopAndNotForAGoneContext) {
    const orv::TimeSource time = orv::systemTime();
    const qint64 start = time.monotonicMs();
    auto context = std::make_unique<QObject>();
    auto gone = std::make_unique<QObject>();
    qint64 firedAt = -1;
    bool goneFired = false;
    time.after(20, context.get(), [&] { firedAt = time.monotonicMs(); });
    time.after(0, gone.get(), [&] { goneFired = true; });
    gone.reset();
    ASSERT_TRUE(orv::test::waitUntil([&] { return firedAt >= 0; }));
    EXPECT_GE(firedAt - start, 20);
    orv::test::drainEvents();
    EXPECT_FALSE(goneFired);

    // A given wall clock replaces the wall time only.
    const QDateTime fixed = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    const orv::TimeSource given = orv::systemTime([fixed] { return fixed; });
    EXPECT_EQ(given.now(), fixed);
    EXPECT_EQ(given.wallMilliseconds()(), 1'700'000'000'000);
    EXPECT_GE(given.monotonicMs(), start);
}

TEST(ManualClock, MovesBothTimesAndFiresTheWaitsItPasses) {
    orv::test::ManualClock clock;
    const orv::TimeSource time = clock.source();
    const orv::MillisecondClock wall = clock.wallMilliseconds();
    const orv::MillisecondClock monotonic = clock.monotonic();
    const qint64 wallStart = wall();
    const qint64 start = monotonic();
    QObject context;
    auto gone = std::make_unique<QObject>();
    std::vector<int> fired;
    time.after(300, &context, [&] { fired.push_back(300); });
    time.after(100, &context, [&] {
        fired.push_back(100);
        // Counted from the time it fires at, so it waits for the next move.
        time.after(0, &context, [&] { fired.push_back(0); });
    });
    time.after(200, gone.get(), [&] { fired.push_back(200); });
    gone.reset();

    clock.advance(99);
    EXPECT_TRUE(fired.empty());
    clock.advance(300);
    EXPECT_EQ(fired, (std::vector<int>{100, 300}));
    EXPECT_EQ(wall() - wallStart, 399);
    EXPECT_EQ(monotonic() - start, 399);
    clock.advance(1);
    EXPECT_EQ(fired, (std::vector<int>{100, 300, 0}));
    EXPECT_EQ(clock.waiting(), 0);

    // The wall time going back (or being set) leaves the monotonic time where it was.
    clock.advance(-60'000);
    clock.set(clock.now().addDays(-1));
    EXPECT_EQ(wall() - wallStart, 400 - 60'000 - 86'400'000);
    EXPECT_EQ(monotonic() - start, 400);
}

TEST(UtcText, WritesUtcWithMillisecondsAndReadsItBack) {
    const QDateTime zoned =
        QDateTime::fromString("2026-03-01T12:30:00.250+02:00", Qt::ISODateWithMs);
    EXPECT_EQ(orv::utcText(zoned), "2026-03-01T10:30:00.250Z");
    EXPECT_EQ(orv::utcText(QDateTime()), "");
    EXPECT_EQ(orv::parseUtcText("2026-03-01T10:30:00.250Z"), zoned);
    EXPECT_EQ(orv::parseUtcText("2026-03-01T10:30:00Z"), zoned.addMSecs(-250));
    EXPECT_FALSE(orv::parseUtcText("").isValid());
    EXPECT_FALSE(orv::parseUtcText("yesterday").isValid());
}

}  // namespace
