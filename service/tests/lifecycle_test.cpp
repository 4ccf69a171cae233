/*
 * Checks how the lifecycle arbitrates between settings windows, the tray menu, the settings
 * program and the settings store. Requests go from a Window through the IPC server to the
 * lifecycle, and replies and broadcasts come back into that window's log, where their order can be
 * compared. They arrive through the Qt event loop, so a test runs it with waitUntil before it
 * looks at a result. That something does not happen is shown by running the loop for a fixed time
 * and counting again. The environment carries the bus addresses and the stub's record path, so it
 * is set before a lifecycle is made.
 */
#include "service/lifecycle.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTimer>

#include "core/ipc_client.h"
#include "core/ipc_server.h"
#include "core/tests/ipc_test_support.h"
#include "service/platform/autostart_entry.h"
#include "service/platform/desktop_shell.h"
#include "tests/support/desktop_fake.h"
#include "tests/support/private_bus.h"
#include "tests/support/qt_printers.h"
#include "updates/installation/process_identity.h"

namespace {

using orv::Error;
using orv::Result;
using orv::test::DesktopFake;
using orv::test::waitUntil;

// One settings window: an authenticated client that keeps replies and events in arrival order.
class Window {
public:
    // The handlers are connected before the connection is opened, so no early event is lost. The
    // key is copied because connectTo takes its own. The constructor returns after the client is
    // ready, and tests can call at once.
    Window(const QString& directory, const orv::SecureBytes& key) {
        QObject::connect(
            &client_, &orv::IpcClient::notification,
            [this](const QString& event, const QJsonObject&) { log.append("event " + event); });
        QObject::connect(&client_, &orv::IpcClient::ready, [this] { ready_ = true; });
        EXPECT_TRUE(client_.connectTo(directory, orv::SecureBytes(key)).ok());
        EXPECT_TRUE(waitUntil([this] { return ready_; }));
    }

    // The outcome is shared with the reply handler, since a reply may still come after the wait
    // has given up and this function has returned. A timeout is turned into an error of its own,
    // "test", which no expected error matches.
    Result<QJsonObject> call(const QString& method) {
        auto outcome = std::make_shared<std::optional<Result<QJsonObject>>>();
        send(method, outcome);
        if (!waitUntil([&] { return outcome->has_value(); })) return Error{"test", "no reply"};
        return std::move(**outcome);
    }

    // Without waiting for the reply.
    void send(const QString& method,
              std::shared_ptr<std::optional<Result<QJsonObject>>> outcome = {}) {
        // The log entry is made before the outcome is filled, so once call() returns, its reply is
        // already in the log. Without an outcome the result is dropped and just the log remains.
        client_.call(method, {}, [this, method, outcome](Result<QJsonObject> result) {
            log.append("reply " + method);
            if (outcome) outcome->emplace(std::move(result));
        });
    }

    // Counts whole entries, so a reply to a method does not count as the event of the same name.
    int events(const QString& name) const { return log.count("event " + name); }
    void close() { client_.close(); }

    QStringList log;

private:
    orv::IpcClient client_;
    bool ready_ = false;
};

// The lifecycle on a real IPC server, with the platform's shell on buses of the test's own and a
// stand-in settings program that reports how it was started.
class LifecycleTest : public ::testing::Test {
public:
    void SetUp() override {
        // An empty address means the private bus did not come up; going on would leave the shell
        // without a desktop of its own.
        ASSERT_FALSE(session_.address().isEmpty());
        ASSERT_FALSE(system_.address().isEmpty());
        qputenv("DBUS_SESSION_BUS_ADDRESS", session_.address().toUtf8());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", system_.address().toUtf8());
        qputenv("ORV_SETTINGS_STUB_RECORD", QFile::encodeName(stubRecord()));
        // The environment outlives a test, and the test of a stub that ignores termination leaves
        // this variable set.
        qunsetenv("ORV_SETTINGS_STUB_IGNORE_TERM");
        restartServer();
    }

    // The assignment destroys the old server before listen() opens the same directory again. A
    // lifecycle made on the old server refers to it and must be gone by then. The key stays the
    // same, so window() works with either server.
    void restartServer() {
        server_ = std::make_unique<orv::IpcServer>();
        ASSERT_TRUE(server_->listen(directory(), orv::SecureBytes(key_)).ok());
    }

    QString directory() const { return scratch_.dataDirectory(); }
    QString stubRecord() const { return scratch_.root() + "/settings-starts.jsonl"; }

    // Waits for the peer to be ready, so that the desktop service is in place before a lifecycle
    // looks for it. The function returns a value and so cannot use ASSERT.
    std::unique_ptr<DesktopFake> fake(const QString& role, const orv::test::PrivateBus& bus) {
        auto peer = std::make_unique<DesktopFake>(role, bus.address());
        EXPECT_TRUE(peer->ready()) << qPrintable(role);
        return peer;
    }

    // The lifecycle is given the server by reference. Tests hold it in a local variable, which
    // ends before the fixture does. Empty settings stand for the defaults.
    std::unique_ptr<orv::Lifecycle> makeLifecycle(std::unique_ptr<orv::DesktopShell> shell,
                                                  const QJsonObject& settings = {}) {
        auto lifecycle = std::make_unique<orv::Lifecycle>(
            *server_, std::move(shell), directory(),
            orv::LifecycleOptions{QStringLiteral(ORV_SETTINGS_STUB)});
        lifecycle->start(settings);
        return lifecycle;
    }

    // Takes the platform's real shell. Tests that need no tray pass false and can then do without
    // a watcher on the bus.
    std::unique_ptr<orv::Lifecycle> makeLifecycle(bool tray = true,
                                                  const QJsonObject& settings = {}) {
        return makeLifecycle(orv::createDesktopShell(directory(), tray), settings);
    }

    std::unique_ptr<Window> window() { return std::make_unique<Window>(directory(), key_); }

    // Every start of the settings program so far.
    QList<QJsonObject> settingsStarts() const {
        QFile file(stubRecord());
        QList<QJsonObject> starts;
        // The stub creates the file on its first start, so a missing file means no starts, not an
        // error.
        if (!file.open(QIODevice::ReadOnly)) return starts;
        for (const QByteArray& line : file.readAll().split('\n')) {
            // Each start is one JSON line; the newline at the end yields an empty last piece,
            // which is skipped.
            if (!line.isEmpty()) starts.append(QJsonDocument::fromJson(line).object());
        }
        return starts;
    }

    // The name is derived from the data directory, so it has to come from the same function that
    // the registration uses.
    QString autostartEntry() const {
        return scratch_.root() + "/config/autostart/" + orv::loginRegistrationName(directory()) +
               ".desktop";
    }

protected:
    // Members are destroyed in reverse order, so the server goes first and the buses last.
    orv::test::PrivateBus session_;
    orv::test::PrivateBus system_;
    orv::test::IpcScratch scratch_;
    orv::SecureBytes key_ = orv::test::randomKey();
    std::unique_ptr<orv::IpcServer> server_;
};

// Signal 0 delivers nothing and only tests whether the process exists. A child that has ended but
// was not yet waited for still exists, so true also means it was reaped.
bool processGone(qint64 pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0; }

TEST_F(LifecycleTest, FirstWindowIsPrimaryAndLaterOnesBringItForward) {
    auto lifecycle = makeLifecycle();
    EXPECT_FALSE(lifecycle->status().value("uiConnected").toBool());

    auto first = window();
    auto second = window();
    EXPECT_EQ(first->call("runtime.uiOpened").value(), QJsonObject({{"primary", true}}));
    // The primary may announce itself again; it keeps its place and is not treated as a second
    // window.
    EXPECT_EQ(first->call("runtime.uiOpened").value(), QJsonObject({{"primary", true}}));
    EXPECT_TRUE(lifecycle->status().value("uiConnected").toBool());
    EXPECT_EQ(second->call("runtime.uiOpened").value(), QJsonObject({{"primary", false}}));
    // The event comes from the second window's uiOpened: a window that is refused the place brings
    // the primary forward. The explicit request below then makes it two.
    EXPECT_TRUE(waitUntil([&] { return first->events("runtime.showSettings") == 1; }));

    // With a primary window, showing the settings asks that window instead of starting another.
    EXPECT_EQ(second->call("runtime.showSettings").value(), QJsonObject({{"opened", true}}));
    EXPECT_TRUE(waitUntil([&] { return first->events("runtime.showSettings") == 2; }));
    EXPECT_TRUE(settingsStarts().isEmpty());

    // Closing twice (the call, then the connection) frees the place once; the next one takes it.
    EXPECT_EQ(first->call("runtime.uiClosed").value(), QJsonObject({{"closed", true}}));
    EXPECT_FALSE(lifecycle->status().value("uiConnected").toBool());
    EXPECT_EQ(second->call("runtime.uiOpened").value(), QJsonObject({{"primary", true}}));
    // The spy tells when the server has noticed the lost connection. Without that wait the check
    // after it could pass before the close was handled, and would not show that the second window
    // keeps its place.
    QSignalSpy closed(server_.get(), &orv::IpcServer::peerClosed);
    first->close();
    ASSERT_TRUE(waitUntil([&] { return closed.count() == 1; }));
    EXPECT_TRUE(lifecycle->status().value("uiConnected").toBool());

    // A primary whose connection ends is gone as well.
    second->close();
    // This window never sent uiClosed, so the status changes only when the server sees the
    // connection end.
    EXPECT_TRUE(waitUntil([&] { return !lifecycle->status().value("uiConnected").toBool(); }));
    auto third = window();
    EXPECT_EQ(third->call("runtime.uiOpened").value(), QJsonObject({{"primary", true}}));
}

TEST_F(LifecycleTest, LastWindowClosingQuitsOnlyWithoutBackgroundMonitoring) {
    // Quitting needs both an explicit "background": false and no window taking over. A missing key
    // counts as background monitoring, as the default case shows.
    const struct {
        const char* name;
        QJsonObject settings;
        bool reopen;
        bool quits;
    } cases[] = {
        {"default", {}, false, false},
        {"background", {{"background", true}}, false, false},
        {"no background, reopened", {{"background", false}}, true, false},
        {"no background", {{"background", false}}, false, true},
    };
    for (const auto& test : cases) {
        auto lifecycle = makeLifecycle(false, test.settings);
        QSignalSpy quit(lifecycle.get(), &orv::Lifecycle::quitRequested);
        // The observer is connected but has not announced itself, so it does not count as an open
        // window, yet it receives the broadcasts.
        auto observer = window();
        auto closing = window();
        ASSERT_EQ(closing->call("runtime.uiOpened").value(), QJsonObject({{"primary", true}}))
            << test.name;
        closing->close();
        if (test.reopen) {
            // Being primary proves that the close was handled first. The quit it would have caused
            // must then be dropped.
            ASSERT_EQ(observer->call("runtime.uiOpened").value(), QJsonObject({{"primary", true}}))
                << test.name;
        }
        // In the three cases that keep running, the full 600 ms pass before the count is judged;
        // the quitting one ends the wait early.
        EXPECT_EQ(waitUntil([&] { return quit.count() == 1; }, 600), test.quits) << test.name;
        EXPECT_EQ(observer->events("runtime.stopping"), test.quits ? 1 : 0) << test.name;
    }
}

TEST_F(LifecycleTest, MenuOpensSettingsRefreshesAndQuitsOnce) {
    // The watcher comes before the lifecycle, so the icon finds it at once and registers.
    auto watcher = fake("watcher", session_);
    auto lifecycle = makeLifecycle();
    ASSERT_FALSE(watcher->next("registered").isEmpty());
    ASSERT_TRUE(waitUntil([&] { return lifecycle->status().value("trayAvailable").toBool(); }));
    auto observer = window();
    QSignalSpy refresh(lifecycle.get(), &orv::Lifecycle::refreshRequested);
    QSignalSpy quit(lifecycle.get(), &orv::Lifecycle::quitRequested);

    // Open starts the settings program once, however often it is asked while it runs.
    for (const char* command : {"click 1", "activate", "click 1"}) {
        watcher->send(command);
        ASSERT_FALSE(watcher->next("done").isEmpty()) << command;
    }
    ASSERT_TRUE(waitUntil([&] { return settingsStarts().size() == 1; }));
    const QJsonObject start = settingsStarts().first();
    EXPECT_EQ(start.value("arguments"), QJsonArray({"--settings", "--data-dir", directory()}));
    EXPECT_TRUE(start.value("quietOutput").toBool());

    watcher->send("click 2");
    ASSERT_FALSE(watcher->next("done").isEmpty());
    // No wait is needed, because the signal has been emitted by the time the peer reports "done".
    EXPECT_EQ(refresh.count(), 1);

    watcher->send("click 3");
    ASSERT_FALSE(watcher->next("done").isEmpty());
    EXPECT_TRUE(waitUntil([&] { return observer->events("runtime.stopping") == 1; }));
    // The icon and the quit come a moment after the announcement.
    EXPECT_EQ(quit.count(), 0);
    // The icon has to leave the bus before the quit is requested, or the process could end with it
    // still shown.
    EXPECT_FALSE(watcher->next("vanished").isEmpty());
    EXPECT_TRUE(waitUntil([&] { return quit.count() == 1; }));
    EXPECT_FALSE(lifecycle->status().value("trayAvailable").toBool());

    // Stopping for good: no second announcement, no new window, no settings program.
    EXPECT_EQ(observer->call("runtime.quit").value(), QJsonObject({{"stopping", true}}));
    const auto refused = observer->call("runtime.uiOpened");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), Error({"stopping", "Collector is stopping"}));
    lifecycle->showSettings();
    // Gives a wrong second announcement or quit 300 ms to appear before the counts are read.
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(observer->events("runtime.stopping"), 1);
    EXPECT_EQ(quit.count(), 1);
}

TEST_F(LifecycleTest, QuitRepliesThenAnnouncesThenLeavesTheEventLoop) {
    auto lifecycle = makeLifecycle(false);
    // Quitting the application is left to whoever listens to the signal. The other tests connect
    // only a spy, which keeps the test program alive.
    QObject::connect(lifecycle.get(), &orv::Lifecycle::quitRequested, QCoreApplication::instance(),
                     &QCoreApplication::quit);
    auto caller = window();
    // Posted, so that the request is sent from within the loop that exec() runs and the quit has a
    // loop to end.
    QTimer::singleShot(0, lifecycle.get(), [&] { caller->send("runtime.quit"); });
    // A loop that never ends fails the test instead of hanging it.
    QTimer stuck;
    stuck.setSingleShot(true);
    // Code 7 is what exec() would then return, and the comparison with 0 fails.
    QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    stuck.start(5000);
    EXPECT_EQ(lifecycle->exec(), 0);
    // The loop can end while the announcement is still on its way to the client, so the event loop
    // is run once more for it.
    EXPECT_TRUE(waitUntil([&] { return caller->events("runtime.stopping") == 1; }));
    // The caller must get its reply before the announcement, otherwise it could close on the event
    // and never learn that the request was accepted.
    EXPECT_EQ(caller->log, QStringList({"reply runtime.quit", "event runtime.stopping"}));
}

TEST_F(LifecycleTest, NotificationsFollowTheSettings) {
    auto notifications = fake("notifications", session_);
    auto watcher = fake("watcher", session_);
    auto lifecycle = makeLifecycle(true, {{"notifications", false}});
    ASSERT_FALSE(watcher->next("registered").isEmpty());
    ASSERT_TRUE(waitUntil([&] { return lifecycle->status().value("trayAvailable").toBool(); }));

    lifecycle->notify("while off", "dropped");
    // Stands in for the storage step. It succeeds, so each of these saves takes effect.
    const auto store = [] { return Result<QJsonObject>(QJsonObject{{"stored", true}}); };
    ASSERT_TRUE(lifecycle->saveSettings({{"notifications", true}}, store).ok());
    lifecycle->notify("Toner low", "<b>cyan</b> & black");
    // The first notification to arrive is this one, which already shows that the one sent while
    // they were off was not merely late.
    const QJsonObject shown = notifications->next("notify");
    EXPECT_EQ(shown.value("summary"), "Toner low");
    // Notification servers may read the body as markup, so it is escaped there: "&" becomes
    // "&amp;". The summary is plain text and stays as it is.
    EXPECT_EQ(shown.value("body"), "&lt;b&gt;cyan&lt;/b&gt; &amp; black");

    ASSERT_TRUE(lifecycle->saveSettings({{"notifications", false}}, store).ok());
    lifecycle->notify("off again", "dropped");
    ASSERT_TRUE(lifecycle->saveSettings({}, store).ok());
    lifecycle->notify("absent means on", "shown");
    EXPECT_EQ(notifications->next("notify").value("summary"), "absent means on");
    // Looks through everything the peer received, so a suppressed text is found wherever it
    // arrived.
    for (const QJsonObject& record : notifications->records()) {
        EXPECT_NE(record.value("body"), "dropped");
    }
}

// Stands in for a shell where the lifecycle's own part of a behaviour would be hidden by the
// platform's (its shorter notification limits) or cannot be provoked (a failing notification).
class RecordingShell final : public orv::DesktopShell {
public:
    // Everything is reported as available, so the lifecycle has no reason to hold back a call that
    // a test wants to see.
    QJsonObject capabilities() const override {
        return {
            {"startupSupported", true}, {"notificationsSupported", true}, {"trayAvailable", true}};
    }
    Result<QJsonObject> setStartAtLogin(bool enable) override {
        calls.append(enable ? "login on" : "login off");
        return QJsonObject();
    }
    void notify(const QString& title, const QString& text) override {
        // Throws before the text is recorded, so a failing notification leaves no entry in shown.
        if (title == "throw") throw std::runtime_error("no desktop");
        shown.append({title, text});
    }
    void start() override {}
    int exec() override { return 0; }
    void removeTrayIcon() override {}
    void enableNotifications() override { calls.append("enable notifications"); }

    QStringList calls;
    QList<QPair<QString, QString>> shown;
};

TEST_F(LifecycleTest, LifecycleCutsNotificationsAndSwitchesThemOnOnlyWhenTheyWereOff) {
    auto owned = std::make_unique<RecordingShell>();
    // Moving the unique_ptr hands over the pointer, not the object, so the reference stays good
    // while the lifecycle lives.
    RecordingShell& shell = *owned;
    auto lifecycle = makeLifecycle(std::move(owned));

    // One character outside the basic plane, which a QString stores as two UTF-16 units.
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    lifecycle->notify(QString(200, 't'), QString(600, 'x'));
    // With the smile the title has 119 + 2 = 121 units. A cut at 120 would split the pair, so the
    // whole character goes and 119 remain; in the same way the body's 513 units become 511 and not
    // 512.
    lifecycle->notify(QString(119, 'a') + smile, QString(511, 'b') + smile);
    // The exception must not leave notify(). The test simply goes on, and the size below shows
    // that nothing was added.
    lifecycle->notify("throw", "ignored");
    ASSERT_EQ(shell.shown.size(), 2);
    EXPECT_EQ(shell.shown[0], qMakePair(QString(120, 't'), QString(512, 'x')));
    EXPECT_EQ(shell.shown[1], qMakePair(QString(119, 'a'), QString(511, 'b')));

    const auto store = [] { return Result<QJsonObject>(QJsonObject()); };
    // The rows build on each other, as each save is compared with the one before. Notifications
    // start out on, so the first row calls nothing; after two rows with false, the empty settings
    // mean on again and switch them on. In the last row startAtLogin is unchanged, so only the
    // notifications are touched.
    const struct {
        QJsonObject settings;
        QStringList calls;
    } saves[] = {
        {{{"notifications", true}}, {}},
        {{{"notifications", false}}, {}},
        {{{"notifications", false}}, {}},
        {{}, {"enable notifications"}},
        {{{"notifications", false}, {"startAtLogin", true}}, {"login on"}},
        {{{"notifications", true}, {"startAtLogin", true}}, {"enable notifications"}},
    };
    for (const auto& save : saves) {
        shell.calls.clear();
        ASSERT_TRUE(lifecycle->saveSettings(save.settings, store).ok());
        EXPECT_EQ(shell.calls, save.calls) << qPrintable(QJsonDocument(save.settings).toJson());
    }
}

TEST_F(LifecycleTest, SavingSettingsAppliesStartAtLoginWithTheStore) {
    auto lifecycle = makeLifecycle(false);
    const QString entry = autostartEntry();
    int stores = 0;
    // Builds a store that counts its runs, performs the side effect if there is one and then
    // returns the prepared outcome. The side effect comes at the point where the login entry has
    // been changed but the save is not yet decided.
    const auto storing = [&](Result<QJsonObject> outcome, std::function<void()> sideEffect = {}) {
        return [&stores, outcome, sideEffect] {
            ++stores;
            if (sideEffect) sideEffect();
            return outcome;
        };
    };
    const Error diskFull{"disk-full", "Local storage operation failed"};

    // Switched on: the entry is written before the store runs.
    auto saved = lifecycle->saveSettings({{"startAtLogin", true}},
                                         storing(QJsonObject{{"intervalSeconds", 60}}));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved.value(), QJsonObject({{"intervalSeconds", 60}}));
    EXPECT_TRUE(QFile::exists(entry));

    // Unchanged: the entry is left alone, even when it has gone meanwhile.
    ASSERT_TRUE(QFile::remove(entry));
    ASSERT_TRUE(lifecycle->saveSettings({{"startAtLogin", true}}, storing(QJsonObject())).ok());
    EXPECT_FALSE(QFile::exists(entry));
    // Switching off succeeds although the file is already gone. It also sets the remembered state
    // to off, so that the next save is a real change.
    ASSERT_TRUE(lifecycle->saveSettings({{"startAtLogin", false}}, storing(QJsonObject())).ok());

    // A failing store takes the new entry away again.
    saved = lifecycle->saveSettings({{"startAtLogin", true}}, storing(diskFull));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), diskFull);
    EXPECT_FALSE(QFile::exists(entry));

    // An entry that cannot be written stops the save before the store.
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    const QString blocked = scratch_.root() + "/blocked";
    ASSERT_TRUE(QDir().mkpath(blocked));
    // A plain file stands where the autostart directory would have to be, so the entry cannot be
    // created.
    QFile blocker(blocked + "/autostart");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocked));
    // Counting starts afresh, so the zero below shows that this save never reached the store.
    stores = 0;
    saved = lifecycle->saveSettings({{"startAtLogin", true}}, storing(QJsonObject()));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), Error({"startup", "Cannot open current-user login registration"}));
    EXPECT_EQ(stores, 0);
    qputenv("XDG_CONFIG_HOME", config);

    // The new state was never taken: switching on again writes the entry.
    ASSERT_TRUE(lifecycle->saveSettings({{"startAtLogin", true}}, storing(QJsonObject())).ok());
    EXPECT_TRUE(QFile::exists(entry));

    // Neither the store nor the way back works: the entry stays removed on disk as it was.
    saved = lifecycle->saveSettings({{"startAtLogin", false}}, storing(diskFull, [&] {
                                        qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocked));
                                    }));
    // Restored before the checks, because a failing ASSERT leaves the test at once and later tests
    // would inherit the blocked directory.
    qputenv("XDG_CONFIG_HOME", config);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(),
              Error({"startup-rollback",
                     "Settings were not saved and login registration could not be restored"}));
    EXPECT_FALSE(QFile::exists(entry));
}

TEST_F(LifecycleTest, QuiesceNamesTheProcessesAndStopsTheServer) {
    for (const bool withSettingsWindow : {false, true}) {
        SCOPED_TRACE(withSettingsWindow);
        // Starts of the earlier round would otherwise be counted in this one.
        QFile::remove(stubRecord());
        auto watcher = fake("watcher", session_);
        auto lifecycle = makeLifecycle();
        ASSERT_FALSE(watcher->next("registered").isEmpty());
        auto observer = window();
        if (withSettingsWindow) {
            lifecycle->showSettings();
            ASSERT_TRUE(waitUntil([&] { return settingsStarts().size() == 1; }));
        }

        const auto quiesced = lifecycle->quiesce();
        ASSERT_TRUE(quiesced.ok()) << qPrintable(quiesced.error().message);
        const QJsonArray processes = quiesced.value().value("processes").toArray();
        // The test program itself hosts the lifecycle, so its own identity is expected first and
        // that of the settings program after it. JSON arrays compare in order.
        const auto self = orv::updates::identifyProcess(QCoreApplication::applicationPid());
        ASSERT_TRUE(self.ok());
        QJsonArray expected{orv::updates::processIdentityJson(self.value())};
        if (withSettingsWindow) {
            // The child is identified after quiesce() has returned, which works only while it is
            // still running: quiesce() names the processes and does not end them.
            const auto child =
                orv::updates::identifyProcess(settingsStarts().first().value("pid").toInteger());
            ASSERT_TRUE(child.ok());
            // Both sides are compared as resolved paths, so a symbolic link on the way to the stub
            // makes no difference.
            ASSERT_EQ(child.value().executable,
                      QFileInfo(QStringLiteral(ORV_SETTINGS_STUB)).canonicalFilePath());
            expected.append(orv::updates::processIdentityJson(child.value()));
        }
        EXPECT_EQ(processes, expected);

        EXPECT_TRUE(waitUntil([&] { return observer->events("runtime.stopping") == 1; }));
        EXPECT_FALSE(watcher->next("vanished").isEmpty());
        // The connection still answers after quiesce(), and the message speaks of an update where
        // an ordinary quit says that the collector is stopping. The error code is the same.
        const auto refused = observer->call("runtime.showSettings");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), Error({"stopping", "Collector is applying an update"}));
        // Neither call may have an effect any more; the 200 ms give a second announcement or start
        // time to show.
        lifecycle->quit();
        lifecycle->showSettings();
        waitUntil([] { return false; }, 200);
        EXPECT_EQ(observer->events("runtime.stopping"), 1);
        EXPECT_LE(settingsStarts().size(), 1);
        // The next round needs a server that answers again.
        lifecycle.reset();
        observer.reset();
        restartServer();
    }
}

TEST_F(LifecycleTest, SettingsProcessIsEndedWithTheLifecycle) {
    for (const bool ignoresTerm : {false, true}) {
        SCOPED_TRACE(ignoresTerm);
        QFile::remove(stubRecord());
        // Set before the program starts, since a child gets its environment at that moment.
        if (ignoresTerm) qputenv("ORV_SETTINGS_STUB_IGNORE_TERM", "1");
        auto lifecycle = makeLifecycle(false);
        lifecycle->showSettings();
        ASSERT_TRUE(waitUntil([&] { return settingsStarts().size() == 1; }));
        const qint64 pid = settingsStarts().first().value("pid").toInteger();

        QElapsedTimer ending;
        ending.start();
        lifecycle.reset();
        // Checked without waiting, because the destructor returns only after the process has
        // ended.
        EXPECT_TRUE(processGone(pid));
        // Asked first: only a process that ignores the request waits out its grace.
        EXPECT_EQ(ending.elapsed() >= 1500, ignoresTerm) << ending.elapsed();
    }
}

TEST_F(LifecycleTest, RequestsAfterTheLifecycleIsGoneDoNotReachIt) {
    auto caller = window();
    // The lifecycle is destroyed at once, while the server and the caller's connection stay open.
    makeLifecycle(false).reset();
    const auto refused = caller->call("runtime.uiOpened");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "stopping");
    // Quit and showSettings are still answered as successes, so the replies alone prove nothing.
    // The checks below show that no program was started and nothing was announced.
    EXPECT_EQ(caller->call("runtime.quit").value(), QJsonObject({{"stopping", true}}));
    EXPECT_EQ(caller->call("runtime.showSettings").value(), QJsonObject({{"opened", true}}));
    EXPECT_TRUE(settingsStarts().isEmpty());
    EXPECT_EQ(caller->events("runtime.stopping"), 0);
}

}  // namespace
