#pragma once

#include <memory>

#include <QJsonObject>
#include <QList>
#include <QString>

#include "core/ipc_client.h"
#include "settings-ui/main_window.h"
#include "tests/support/collector_process.h"
#include "tests/support/desktop_fake.h"
#include "tests/support/private_bus.h"

class QWidget;

namespace orv::test {

// The fake settings portal on a private bus that is this process's session bus. The first call
// makes it, before any window reads the colour scheme; it starts light (0).
class SchemePortal {
public:
    static SchemePortal& instance();
    bool ready() const { return portal_ && portal_->ready(); }
    // Sets the scheme and lets the deferred re-application run.
    void set(int scheme);

private:
    SchemePortal();
    PrivateBus bus_;
    std::unique_ptr<DesktopFake> portal_;
};

// A PNG of the widget under screenshots/ in the working directory, for people to look at.
void saveScreenshot(QWidget* widget, const QString& name);

// From the widget, focused, presses Tab (Shift+Tab when backwards) on whatever has the focus, as
// a keyboard does, until the focus comes back to it: the widgets the focus passed on the way, in
// order, or an empty list when it did not come back within the presses.
QList<QWidget*> tabRound(QWidget* start, bool backwards, int presses = 200);

// A real headless collector on a private data directory, and this process as its settings window
// (sharing the collector's homes, so that it finds the same key and endpoint).
class CollectorSession {
public:
    CollectorSession();
    ~CollectorSession();

    bool startCollector();
    // Ends the collector as the session's end does (the window's client then disconnects).
    void stopCollector();
    // The window over the client, shown, with the connection step run; answers once the client
    // is ready and the window has read the generation (false when that did not happen in time).
    bool openWindow();
    // Only the window, with the connection step run, for the cases without a collector.
    void openWindowOnly();
    // Once the requests the window's client sent so far have been answered and what their answers
    // posted has run: a request of its own through that client, answered in turn, then a drain.
    // For checks that something did not happen, without waiting a fixed time.
    bool settle();
    // One request through a client of the test's own, beside the window's.
    Result<QJsonObject> request(const QString& method, const QJsonObject& params = {});
    // printers.save of a 2c printer with the community, then its first reading awaited when
    // it should be reachable.
    bool savePrinter(const QString& id, const QString& name, const QString& host, int port,
                     const QString& community, bool awaitReading);
    // Runs SQL on the data directory's printers.sqlite with the sqlite3 program.
    bool sql(const QString& statements);
    // The status bar's current text.
    QString status() const;

    CollectorSandbox sandbox;
    std::unique_ptr<RunningCollector> collector;
    std::unique_ptr<IpcClient> helper;
    std::unique_ptr<IpcClient> client;
    std::unique_ptr<MainWindow> window;
};

}  // namespace orv::test
