/*
 * Drives a settings window against a real collector process, with a fake portal for the colour
 * scheme. CollectorSession first points this process's environment at its sandbox, so that the
 * collector and the window's client meet in one data directory. startCollector() comes before
 * openWindow(), which waits for the connection. The test's own requests go through helper, a
 * second client made on demand, while settle() uses the window's client.
 */
#include "settings-ui/tests/settings_fixture.h"

#include <optional>

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include "core/ipc_key.h"
#include "settings-ui/collector_connection.h"
#include "tests/support/wait.h"

namespace orv::test {

SchemePortal& SchemePortal::instance() {
    static SchemePortal portal;
    return portal;
}

SchemePortal::SchemePortal() {
    if (bus_.address().isEmpty()) return;
    // This must happen before Qt first opens its session bus connection, which it then keeps for
    // the process. Without an address portal_ stays null and ready() is false, so set() needs a
    // check of ready() first.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().toUtf8());
    portal_ = std::make_unique<DesktopFake>("portal", bus_.address());
}

void SchemePortal::set(int scheme) {
    portal_->send(QStringLiteral("scheme %1").arg(scheme));
    portal_->next("emitted");
    // The signal's delivery, then the 0 ms re-application.
    QTest::qWait(200);
}

void saveScreenshot(QWidget* widget, const QString& name) {
    QDir().mkpath("screenshots");
    widget->grab().save("screenshots/" + name + ".png");
}

QList<QWidget*> tabRound(QWidget* start, bool backwards, int presses) {
    start->setFocus(Qt::TabFocusReason);
    // Qt gives no focus in an inactive window or to a disabled widget, and the round would then
    // start elsewhere.
    if (QApplication::focusWidget() != start) return {};
    QList<QWidget*> passed;
    for (int press = 0; press < presses; ++press) {
        // Qt reports Shift+Tab as Key_Backtab with Shift still held, so both are sent.
        QTest::keyClick(QApplication::focusWidget(), backwards ? Qt::Key_Backtab : Qt::Key_Tab,
                        backwards ? Qt::ShiftModifier : Qt::NoModifier);
        QWidget* now = QApplication::focusWidget();
        if (now == nullptr) return {};
        // The start is not in the list: start, A, B, start gives A, B. When the start is the sole
        // stop, the first press returns here with an empty list, the same result as a round that
        // failed.
        if (now == start) return passed;
        passed.append(now);
    }
    return {};
}

CollectorSession::CollectorSession() {
    const QProcessEnvironment environment = sandbox.environment();
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        qputenv(name, environment.value(name).toUtf8());
    }
}

CollectorSession::~CollectorSession() {
    // The window is built on *client, so it goes before the client.
    window.reset();
    client.reset();
    helper.reset();
}

void CollectorSession::stopCollector() {
    // With the helper gone, the next request() connects afresh, to whichever collector runs by
    // then.
    helper.reset();
    if (collector) collector->terminate();
    collector.reset();
}

bool CollectorSession::startCollector() {
    QProcessEnvironment environment = sandbox.environment();
    // The child gets no session bus address, so the bus that SchemePortal sets for this process
    // does not reach it.
    environment.remove("DBUS_SESSION_BUS_ADDRESS");
    collector = std::make_unique<RunningCollector>(
        sandbox, QStringList{"--headless", "--data-dir", sandbox.dataDirectory()}, environment);
    return collector->waitReady();
}

void CollectorSession::openWindowOnly() {
    client = std::make_unique<IpcClient>();
    window = std::make_unique<MainWindow>(*client);
    window->show();
    connectToCollector(*client, *window, sandbox.dataDirectory());
}

bool CollectorSession::openWindow() {
    openWindowOnly();
    // Ready, and the generation read (the fleet's Add button follows it).
    return waitUntil([&] {
        // Looked up anew on each poll; a window without this button counts as ready once the
        // client is.
        const auto* add = window->findChild<QPushButton*>(QStringLiteral("addPrinter"));
        return client->isReady() && (add == nullptr || add->isEnabled());
    });
}

bool CollectorSession::settle() {
    bool answered = false;
    client->call("runtime.info", {}, [&answered](const Result<QJsonObject>&) { answered = true; });
    const bool settled = waitUntil([&] { return answered; });
    drainEvents();
    return settled;
}

Result<QJsonObject> CollectorSession::request(const QString& method, const QJsonObject& params) {
    // A helper that lost its connection, or never became ready in an earlier call, is replaced
    // here. Key, connection and timeout failures come back as errors like the collector's own, so
    // callers need check only ok().
    if (!helper || !helper->isReady()) {
        helper = std::make_unique<IpcClient>();
        auto key = loadIpcKey(sandbox.dataDirectory(), false);
        if (!key.ok()) return key.error();
        if (!helper->connectTo(sandbox.dataDirectory(), std::move(key.value())).ok() ||
            !waitUntil([&] { return helper->isReady(); })) {
            return Error{"disconnected", "no connection"};
        }
    }
    std::optional<Result<QJsonObject>> answer;
    helper->call(method, params, [&answer](Result<QJsonObject> reply) { answer = reply; });
    if (!waitUntil([&] { return answer.has_value(); }, 35000)) {
        return Error{"timeout", "no answer"};
    }
    return *answer;
}

bool CollectorSession::savePrinter(const QString& id, const QString& name, const QString& host,
                                   int port, const QString& community, bool awaitReading) {
    const auto saved = request(
        "printers.save",
        {{"generation", 0},
         {"config",
          QJsonObject{
              {"id", id}, {"name", name}, {"host", host}, {"port", port}, {"version", "2c"}}},
         {"credentials", QJsonObject{{"version", "2c"}, {"community", community}}}});
    if (!saved.ok()) return false;
    if (!awaitReading) return true;
    // An accepted refresh does not yet prove a reading, so the printer is polled until its
    // snapshot says reachable.
    if (!request("printers.refresh", {{"id", id}}).ok()) return false;
    return waitUntil(
        [&] {
            const auto details = request("printers.get", {{"id", id}});
            // A missing snapshot reads as an empty object, whose absent value is not equal to
            // true, so polling goes on.
            return details.ok() &&
                   details.value().value("snapshot").toObject().value("reachable") == true;
        },
        30000);
}

bool CollectorSession::sql(const QString& statements) {
    QProcess sqlite;
    sqlite.start("sqlite3", {sandbox.dataDirectory() + "/printers.sqlite", statements});
    // A program that could not start fails at waitForFinished; a rejected statement shows in the
    // exit code.
    return sqlite.waitForFinished(10000) && sqlite.exitStatus() == QProcess::NormalExit &&
           sqlite.exitCode() == 0;
}

// Needs an open window, as window is null before openWindowOnly().
QString CollectorSession::status() const { return window->statusBar()->currentMessage(); }

}  // namespace orv::test
