/*
 * Drives the Linux desktop shell from outside, through D-Bus peers that play the tray watcher, the
 * notification service and the login manager. The fixture starts private buses and exports their
 * addresses before a shell is built; a test then sends a peer a command or reads its next record,
 * and compares that with the shell's Qt signals and capabilities. Effects that arrive through the
 * event loop are awaited with waitUntil. Peers may be started before or after the shell, and that
 * order is often the very thing under test.
 */
#include <gtest/gtest.h>
#include <sys/timex.h>

#include <csignal>
#include <memory>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QJsonArray>
#include <QSignalSpy>

#include "service/platform/desktop_shell.h"
#include "tests/support/desktop_fake.h"
#include "tests/support/private_bus.h"
#include "tests/support/qt_printers.h"

namespace {

using orv::test::DesktopFake;
using orv::test::waitUntil;

// Every shell under test gets a session bus and a system bus of its own.
class ShellTest : public ::testing::Test {
public:
    // The addresses go into the environment because a shell takes no bus argument. They are set
    // again for each test, which also undoes the unsetenv of the session address in the test
    // without a session bus.
    void SetUp() override {
        ASSERT_FALSE(session_.address().isEmpty());
        ASSERT_FALSE(system_.address().isEmpty());
        qputenv("DBUS_SESSION_BUS_ADDRESS", session_.address().toUtf8());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", system_.address().toUtf8());
    }

    // A peer that is not ready is recorded as a failure but still returned, because EXPECT does
    // not leave the function.
    std::unique_ptr<DesktopFake> fake(const QString& role, const orv::test::PrivateBus& bus) {
        auto peer = std::make_unique<DesktopFake>(role, bus.address());
        EXPECT_TRUE(peer->ready()) << qPrintable(role);
        return peer;
    }

    std::unique_ptr<orv::DesktopShell> startShell(bool tray) {
        auto shell = orv::createDesktopShell("/srv/orv", tray);
        shell->start();
        return shell;
    }

    // Also serves as the condition polled by waitUntil, so the two expectations are checked on
    // each poll: startup support holds in every state, and notifications are offered exactly when
    // the tray is.
    static bool trayAvailable(const orv::DesktopShell& shell) {
        const QJsonObject capabilities = shell.capabilities();
        EXPECT_TRUE(capabilities.value("startupSupported").toBool());
        EXPECT_EQ(capabilities.value("notificationsSupported"),
                  capabilities.value("trayAvailable"));
        return capabilities.value("trayAvailable").toBool();
    }

    // The names on the session bus that a tray item would own.
    QStringList itemNames() {
        // Uses a named connection of its own, apart from the shell's. Dropping the name afterwards
        // matters, since connectToBus with a name already in use returns the existing connection.
        auto bus = QDBusConnection::connectToBus(session_.address(), "shell-test-observer");
        QStringList names;
        for (const QString& name : bus.interface()->registeredServiceNames().value()) {
            if (name.startsWith("org.kde.StatusNotifierItem-")) names.append(name);
        }
        QDBusConnection::disconnectFromBus("shell-test-observer");
        return names;
    }

protected:
    orv::test::PrivateBus session_;
    orv::test::PrivateBus system_;
};

// Pairs a D-Bus signature with its value, the form in which the watcher reports item properties;
// typed("b", false) is a boolean false.
QJsonValue typed(const char* type, const QJsonValue& value) {
    return QJsonObject{{"type", type}, {"value", value}};
}

// A menu node is its id, its properties and its children; the empty array makes it a leaf.
QJsonArray entry(int id, const char* label) {
    return QJsonArray{id, QJsonObject{{"label", label}, {"enabled", true}, {"visible", true}},
                      QJsonArray{}};
}

TEST_F(ShellTest, HostSeesTheItemAndItsMenuAndEveryEntryRaisesItsSignal) {
    auto watcher = fake("watcher", session_);
    auto shell = startShell(true);

    const QJsonObject item = watcher->next("registered");
    ASSERT_FALSE(item.isEmpty());
    EXPECT_TRUE(item.value("ownerIsSender").toBool());
    const QJsonObject properties = item.value("properties").toObject();
    EXPECT_EQ(properties.value("Title"), typed("s", "ORV Harborlamp"));
    EXPECT_EQ(properties.value("Status"), typed("s", "Active"));
    EXPECT_EQ(properties.value("Category"), typed("s", "ApplicationStatus"));
    EXPECT_EQ(properties.value("ItemIsMenu"), typed("b", false));
    EXPECT_EQ(properties.value("Menu").toObject().value("type"), "o");
    EXPECT_EQ(properties.value("IconPixmap").toObject().value("type"), "a(iiay)");
    EXPECT_EQ(properties.value("ToolTip"),
              typed("(sa(iiay)ss)", QJsonArray{"", QJsonArray{}, "ORV Harborlamp", ""}));
    // Node 0 is the root of the menu. The ids 1 to 3 of its children are the numbers used by the
    // click commands below.
    EXPECT_EQ(item.value("layout"),
              typed("(ia{sv}av)",
                    QJsonArray{0, QJsonObject{{"children-display", "submenu"}},
                               QJsonArray{entry(1, "Open Harborlamp"), entry(2, "Refresh printers"),
                                          entry(3, "Quit Harborlamp")}}));
    ASSERT_TRUE(waitUntil([&] { return trayAvailable(*shell); }));

    QSignalSpy open(shell.get(), &orv::DesktopShell::openRequested);
    QSignalSpy refresh(shell.get(), &orv::DesktopShell::refreshRequested);
    QSignalSpy quit(shell.get(), &orv::DesktopShell::quitRequested);
    // The counts are running totals, because the spies are not cleared between rows: "click 1"
    // expects open at 2, one from activate and one from the click.
    const struct {
        const char* command;
        int open, refresh, quit;
    } actions[] = {
        {"activate", 1, 0, 0}, {"click 1", 2, 0, 0}, {"click 2", 2, 1, 0}, {"click 3", 2, 1, 1}};
    for (const auto& action : actions) {
        watcher->send(action.command);
        // Waiting for the peer's answer before counting gives the shell the chance to handle the
        // command first.
        EXPECT_FALSE(watcher->next("done").isEmpty()) << action.command;
        EXPECT_EQ(open.count(), action.open) << action.command;
        EXPECT_EQ(refresh.count(), action.refresh) << action.command;
        EXPECT_EQ(quit.count(), action.quit) << action.command;
    }
    // The layout has no entry 7, so the click must be refused and the total must stay at 2 + 1 + 1
    // = 4.
    watcher->send("click 7");
    EXPECT_FALSE(watcher->next("refused").isEmpty());
    EXPECT_EQ(open.count() + refresh.count() + quit.count(), 4);
}

TEST_F(ShellTest, WatcherThatAppearsLaterOrRestartsGetsTheItemAgain) {
    auto shell = startShell(true);
    EXPECT_FALSE(trayAvailable(*shell));

    auto first = fake("watcher", session_);
    const QString service = first->next("registered").value("service").toString();
    ASSERT_TRUE(service.startsWith("org.kde.StatusNotifierItem-")) << qPrintable(service);
    // Polled rather than read once, since the shell may learn of its registration later than the
    // watcher records it.
    ASSERT_TRUE(waitUntil([&] { return trayAvailable(*shell); }));

    first.reset();
    ASSERT_TRUE(waitUntil([&] { return !trayAvailable(*shell); }));

    auto second = fake("watcher", session_);
    // The item must come back under the same service name, so a restarted watcher does not see a
    // different item.
    EXPECT_EQ(second->next("registered").value("service").toString(), service);
    EXPECT_TRUE(waitUntil([&] { return trayAvailable(*shell); }));
}

TEST_F(ShellTest, NotificationsAreCutEscapedAndShownOnlyWhileTheIconIsRegistered) {
    auto notifications = fake("notifications", session_);
    auto shell = startShell(true);
    // No watcher exists yet, so this notice must be lost, not queued. The loop over the records at
    // the end checks that.
    shell->notify("before the icon", "dropped");

    auto watcher = fake("watcher", session_);
    ASSERT_FALSE(watcher->next("registered").isEmpty());
    ASSERT_TRUE(waitUntil([&] { return trayAvailable(*shell); }));

    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units
    // A title is limited to 63 UTF-16 units and a text to 255, counted before escaping. In the
    // second case 62 + 2 units exceed 63, so the whole pair goes and 62 remain, while 250 + 7
    // units of text keep five of the "<". In the third case 61 + 2 fits exactly.
    const struct {
        QString title, text, summary, body;
    } cases[] = {
        {QString(100, 'T'), "<b>Toner</b> & \"low\"", QString(63, 'T'),
         "&lt;b&gt;Toner&lt;/b&gt; &amp; &quot;low&quot;"},
        // Cut first, then escaped; a cut never splits a surrogate pair.
        {QString(62, 'a') + smile, QString(250, 'x') + "<<<<<<<", QString(62, 'a'),
         QString(250, 'x') + "&lt;&lt;&lt;&lt;&lt;"},
        {QString(61, 'b') + smile, QString(300, 'y'), QString(61, 'b') + smile, QString(255, 'y')},
    };
    for (const auto& notice : cases) {
        shell->notify(notice.title, notice.text);
        const QJsonObject shown = notifications->next("notify");
        ASSERT_FALSE(shown.isEmpty());
        EXPECT_EQ(shown.value("signature"), "(susssasa{sv}i)");
        EXPECT_EQ(shown.value("appName"), "ORV Harborlamp");
        EXPECT_EQ(shown.value("replacesId"), 0);
        EXPECT_EQ(shown.value("summary").toString(), notice.summary);
        EXPECT_EQ(shown.value("body").toString(), notice.body);
        EXPECT_EQ(shown.value("actions"), QJsonArray());
        EXPECT_EQ(shown.value("hints"), QJsonObject({{"urgency", typed("y", 1)}}));
        EXPECT_EQ(shown.value("timeout"), -1);
    }

    shell->removeTrayIcon();
    // The watcher must see the item go, while the shell's own state has to be right without
    // further waiting.
    EXPECT_FALSE(watcher->next("vanished").isEmpty());
    EXPECT_FALSE(trayAvailable(*shell));
    shell->notify("after removal", "dropped");

    // A watcher that appears again brings the icon back, and with it the notifications.
    watcher.reset();
    watcher = fake("watcher", session_);
    ASSERT_FALSE(watcher->next("registered").isEmpty());
    ASSERT_TRUE(waitUntil([&] { return trayAvailable(*shell); }));
    shell->notify("again", "shown");
    EXPECT_EQ(notifications->next("notify").value("summary"), "again");
    // Covers both dropped notices, the one before the icon and the one after its removal. Records
    // without a body pass, as a missing value differs from "dropped".
    for (const QJsonObject& record : notifications->records()) {
        EXPECT_NE(record.value("body"), "dropped");
    }
}

TEST_F(ShellTest, HeadlessShellShowsNoIconButHearsResumeAndSessionEnd) {
    auto watcher = fake("watcher", session_);
    auto login = fake("login1", system_);
    auto shell = startShell(false);
    EXPECT_FALSE(trayAvailable(*shell));
    EXPECT_EQ(itemNames(), QStringList());

    QSignalSpy resumed(shell.get(), &orv::DesktopShell::resumed);
    login->send("wake");
    EXPECT_TRUE(waitUntil([&] { return resumed.count() == 1; }));

    QSignalSpy quit(shell.get(), &orv::DesktopShell::quitRequested);
    // The signal hits the test process itself. Its default action would end the process, so the
    // shell must have its handler in place by the time start returns.
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_TRUE(waitUntil([&] { return quit.count() == 1; }));
    // Looks at the whole run, so a registration that came later than the check of the names above
    // is caught too.
    for (const QJsonObject& record : watcher->records()) {
        EXPECT_NE(record.value("event"), "registered");
    }
}

TEST_F(ShellTest, WithoutSessionBusTheShellRunsOnAndEndsWithTheSession) {
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Without an address, a D-Bus client may still find a session bus through the runtime
    // directory, so both variables have to go.
    qunsetenv("XDG_RUNTIME_DIR");
    struct sigaction before[3];
    const int sessionSignals[] = {SIGTERM, SIGHUP, SIGINT};
    // A null new action makes sigaction a pure query. The state has to be read before the shell
    // exists, to compare with it after the shell is destroyed at the end of the block.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(::sigaction(sessionSignals[i], nullptr, &before[i]), 0);
    {
        auto shell = startShell(true);
        EXPECT_FALSE(trayAvailable(*shell));
        shell->notify("nobody", "listens");
        shell->removeTrayIcon();

        QSignalSpy quit(shell.get(), &orv::DesktopShell::quitRequested);
        // One shell takes all three signals in turn, so the count must reach 1, 2 and 3; the first
        // request to quit must not stop it from hearing the next.
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(::raise(sessionSignals[i]), 0);
            EXPECT_TRUE(waitUntil([&] { return quit.count() == i + 1; })) << sessionSignals[i];
        }
    }
    // The previous handlers are back once the shell is gone.
    for (int i = 0; i < 3; ++i) {
        struct sigaction after {};
        ASSERT_EQ(::sigaction(sessionSignals[i], nullptr, &after), 0);
        EXPECT_EQ(after.sa_handler, before[i].sa_handler) << sessionSignals[i];
    }
}

// Steps the wall clock by one nanosecond and back, so nothing else on the machine notices.
int stepClock(long nanoseconds) {
    timex step{};
    step.modes = ADJ_SETOFFSET | ADJ_NANO;
    step.time.tv_sec = nanoseconds < 0 ? -1 : 0;
    // With ADJ_NANO this field holds nanoseconds and may not be negative, so a step back borrows a
    // second: -1 becomes -1 s plus 999999999 ns.
    step.time.tv_usec = nanoseconds < 0 ? 1000000000 + nanoseconds : nanoseconds;
    // On success the call returns the clock state, which can be above zero, so only a negative
    // result counts as failure.
    return ::clock_adjtime(CLOCK_REALTIME, &step) < 0 ? errno : 0;
}

TEST_F(ShellTest, EveryStepOfTheWallClockIsReported) {
    auto shell = startShell(false);
    QSignalSpy changed(shell.get(), &orv::DesktopShell::clockChanged);
    const int error = stepClock(1);
    // Lacking the privilege says nothing about the shell, so the test is skipped; any other error
    // fails it.
    if (error == EPERM) GTEST_SKIP() << "setting the clock needs CAP_SYS_TIME";
    ASSERT_EQ(error, 0);
    // At least one, because something else may set the clock during the test.
    ASSERT_TRUE(waitUntil([&] { return changed.count() >= 1; }));
    ASSERT_EQ(stepClock(-1), 0);
    EXPECT_TRUE(waitUntil([&] { return changed.count() >= 2; }));
}

}  // namespace
