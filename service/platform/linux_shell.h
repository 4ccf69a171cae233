#pragma once

#include <memory>

#include "service/platform/desktop_shell.h"

namespace orv {

// The desktop shell on a Linux desktop: a StatusNotifierItem with its menu on the session bus,
// notifications through the desktop's notification server, login1's resume on the system bus,
// wall-clock steps, the end-of-session signals and an XDG autostart entry. No session bus (or
// headless) means no tray; the system events arrive all the same.
class LinuxShell final : public DesktopShell {
    Q_OBJECT

public:
    LinuxShell(const QString& dataDirectory, bool trayEnabled, QObject* parent = nullptr);
    ~LinuxShell() override;

    QJsonObject capabilities() const override;
    Result<QJsonObject> setStartAtLogin(bool enable) override;
    void notify(const QString& title, const QString& text) override;
    void start() override;
    int exec() override;
    void removeTrayIcon() override;
    void enableNotifications() override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace orv
