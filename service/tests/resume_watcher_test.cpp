#include <gtest/gtest.h>

#include <chrono>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSignalSpy>

#include "service/platform/resume_watcher.h"
#include "tests/support/desktop_fake.h"
#include "tests/support/private_bus.h"

namespace {

using namespace std::chrono_literals;
using orv::test::waitUntil;

// A suspend clock that the test moves. The watchers sample it when the test fires their tick; their
// own timers are set far beyond any test.
struct FakeSuspendClock {
    qint64 suspended = 0;

    orv::ResumeWatcher::SuspendClock function() {
        return [this] { return suspended; };
    }
};

TEST(ResumeWatcherTest, WithoutLoginManagerTimeSpentSuspendedCountsAsResume) {
    FakeSuspendClock clock;
    orv::ResumeWatcher watcher(QDBusConnection("no-system-bus"), clock.function(), 1h);
    QSignalSpy resumed(&watcher, &orv::ResumeWatcher::resumed);

    watcher.sampleTick();
    EXPECT_EQ(resumed.count(), 0);
    clock.suspended += 30000;
    watcher.sampleTick();
    EXPECT_EQ(resumed.count(), 1);
    // Sub-second differences are sampling jitter, not a suspend.
    clock.suspended += 400;
    watcher.sampleTick();
    EXPECT_EQ(resumed.count(), 1);
}

TEST(ResumeWatcherTest, LoginManagerDecidesWhileItIsOnTheBus) {
    orv::test::PrivateBus system;
    ASSERT_FALSE(system.address().isEmpty());
    auto login = std::make_unique<orv::test::DesktopFake>("login1", system.address());
    ASSERT_TRUE(login->ready());
    auto bus = QDBusConnection::connectToBus(system.address(), "resume-test-system");
    FakeSuspendClock clock;
    {
        orv::ResumeWatcher watcher(bus, clock.function(), 1h);
        QSignalSpy resumed(&watcher, &orv::ResumeWatcher::resumed);
        // A round trip on the watcher's connection: the bus sent every earlier signal before the
        // reply, so once the events are processed the watcher has seen them.
        const auto seenEverything = [&] {
            const bool asked =
                bus.interface()->isServiceRegistered("org.freedesktop.login1").isValid();
            QCoreApplication::processEvents();
            return asked;
        };

        clock.suspended += 30000;
        watcher.sampleTick();
        EXPECT_EQ(resumed.count(), 0);
        login->send("sleep");
        ASSERT_FALSE(login->next("emitted").isEmpty());
        ASSERT_TRUE(seenEverything());
        EXPECT_EQ(resumed.count(), 0);
        login->send("wake");
        ASSERT_TRUE(waitUntil([&] { return resumed.count() == 1; }));

        // Only the owner of the login manager's name is heard.
        orv::test::DesktopFake impostor("impostor", system.address());
        ASSERT_TRUE(impostor.ready());
        impostor.send("wake");
        ASSERT_FALSE(impostor.next("emitted").isEmpty());
        ASSERT_TRUE(seenEverything());
        EXPECT_EQ(resumed.count(), 1);

        // Once the login manager leaves the bus, the suspend clock takes over again.
        login.reset();
        EXPECT_TRUE(waitUntil([&] {
            clock.suspended += 5000;
            watcher.sampleTick();
            return resumed.count() >= 2;
        }));
    }
    QDBusConnection::disconnectFromBus("resume-test-system");
}

}  // namespace
