#pragma once

#include <QJsonObject>
#include <QString>

namespace orv::test {

// The test's side of the window driver (window_driver.cpp) preloaded into a real settings
// program: its commands and what it reports of the window.
class DrivenWindow {
public:
    // The driver's directory, made now.
    explicit DrivenWindow(const QString& directory);

    const QString& directory() const { return directory_; }
    // Sends one command; true once the driver has run it and reported the state after it.
    bool command(const QString& line);
    QJsonObject state() const;
    // A named push button is there and enabled.
    bool enabled(const QString& button) const;
    // The text of a named label; empty when there is none.
    QString label(const QString& name) const;

private:
    QString directory_;
    int sent_ = 0;
};

}  // namespace orv::test
