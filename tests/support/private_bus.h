#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace orv::test {

// A D-Bus bus of one test's own: a dbus-daemon listening in a private directory, with no
// activatable services, so only the peers the test starts answer on it. Stopped on destruction.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when the daemon did not start.
    QString address() const { return address_; }

private:
    QTemporaryDir directory_;
    QProcess daemon_;
    QString address_;
};

}  // namespace orv::test
