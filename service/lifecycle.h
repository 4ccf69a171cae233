#pragma once

#include <functional>
#include <memory>

#include <QJsonObject>
#include <QObject>
#include <QString>

#include "core/headers/result.h"
#include "core/ipc_server.h"

namespace orv {

class DesktopShell;

// Seams of the lifecycle; the defaults are the product's.
struct LifecycleOptions {
    // The program that hosts the settings window; empty means this executable.
    QString settingsProgram;
};

// Ties the collector's life to the desktop and to the settings window: serves the runtime.*
// methods, keeps track of the primary settings window, starts and ends the settings process,
// quits on request, shows alert notifications, applies start at login together with the settings
// store and prepares the hand-over to the update helper. Main thread only; the IPC server must
// outlive it.
class Lifecycle : public QObject {
    Q_OBJECT

public:
    using Store = std::function<Result<QJsonObject>()>;

    Lifecycle(IpcServer& ipc, std::unique_ptr<DesktopShell> shell, const QString& dataDirectory,
              QObject* parent = nullptr);
    Lifecycle(IpcServer& ipc, std::unique_ptr<DesktopShell> shell, const QString& dataDirectory,
              LifecycleOptions options, QObject* parent = nullptr);
    // Ends a running settings process: asked first, killed when it does not finish in time.
    ~Lifecycle() override;

    // Takes the collector settings as current and starts the shell (system events, tray icon).
    void start(const QJsonObject& settings);
    // Runs the event loop through the shell; its exit code.
    int exec();
    // The shell's capabilities and uiConnected.
    QJsonObject status() const;
    // Dropped while the settings turn notifications off; cut to 120 and 512 characters.
    void notify(const QString& title, const QString& text);
    // Applies a change of startAtLogin, then store; undoes the change when store fails.
    Result<QJsonObject> saveSettings(const QJsonObject& settings, const Store& store);
    // {"processes": [this process, the settings process when it runs]}; from then on the IPC
    // server answers "stopping" and the tray icon is gone.
    Result<QJsonObject> quiesce();

    void showSettings();
    // Runs once: broadcasts runtime.stopping, then quitRequested 100 ms later.
    void quit();
    void peerClosed(qulonglong session);
    void uiOpened(qulonglong session, const IpcServer::Reply& reply);

signals:
    void quitRequested();
    void refreshRequested();
    void resumed();
    void clockChanged();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
