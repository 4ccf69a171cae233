#pragma once

#include <memory>

#include <QJsonObject>
#include <QObject>
#include <QString>

#include "core/headers/result.h"

namespace orv {

// The collector's only contact with the user's desktop: the tray icon with its menu, alert
// notifications, start at login, and the system's resume, clock-change and end-of-session events.
// User and system actions become the five signals; the shell knows nothing of the service.
class DesktopShell : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~DesktopShell() override;

    // {startupSupported, notificationsSupported, trayAvailable}
    virtual QJsonObject capabilities() const = 0;
    // {} or "startup" with the reason.
    virtual Result<QJsonObject> setStartAtLogin(bool enable) = 0;
    // Shown only while the tray icon is registered; otherwise dropped.
    virtual void notify(const QString& title, const QString& text) = 0;
    // Starts receiving system events and adds the tray icon (when the tray is enabled).
    virtual void start() = 0;
    // Runs the application's event loop and returns its exit code.
    virtual int exec() = 0;
    virtual void removeTrayIcon() = 0;
    virtual void enableNotifications() = 0;

signals:
    void openRequested();
    void refreshRequested();
    void quitRequested();
    void resumed();
    void clockChanged();
};

// The shell of this platform; with trayEnabled false (headless) no icon is ever added, but the
// system events still arrive.
std::unique_ptr<DesktopShell> createDesktopShell(const QString& dataDirectory, bool trayEnabled);

}  // namespace orv
