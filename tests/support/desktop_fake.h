#pragma once

#include <functional>

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include "tests/support/wait.h"

namespace orv::test {

// One of the fake desktop services of tests/peers/desktop-fakes.py ("watcher", "notifications",
// "login1") on a bus, with the records it prints. Stopped on destruction.
class DesktopFake {
public:
    DesktopFake(const QString& role, const QString& busAddress);
    ~DesktopFake();
    DesktopFake(const DesktopFake&) = delete;
    DesktopFake& operator=(const DesktopFake&) = delete;

    // True once the fake owns its name on the bus.
    bool ready() const { return ready_; }
    void send(const QString& command);
    // The next record of that event after the last one taken, waiting while the event loop runs;
    // an empty object when none came in time.
    QJsonObject next(const QString& event, int timeoutMs = 5000);
    // Every record so far, after reading what has arrived.
    QList<QJsonObject> records();
    void stop();

private:
    void read();

    QProcess process_;
    QList<QJsonObject> records_;
    qsizetype taken_ = 0;
    bool ready_ = false;
};

}  // namespace orv::test
