#pragma once

#include <memory>

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcessEnvironment>
#include <QString>

#include "core/headers/result.h"
#include "tests/support/collector_process.h"

namespace orv {
class IpcClient;
}

namespace orv::test {

// A client connected to a running collector's data directory as the settings window connects:
// its requests and the events it received. Once connected, this process reads the per-user
// locations of the collector's environment, so that the stores of the data directory open here
// too.
class CollectorConnection {
public:
    CollectorConnection();
    ~CollectorConnection();

    // False when the collector's key or endpoint could not be reached.
    bool connect(const QString& dataDirectory, const QProcessEnvironment& environment);
    void disconnect();

    Result<QJsonObject> call(const QString& method, const QJsonObject& params = {});
    // The next event of that name, consumed; empty when none came in time.
    QJsonObject next(const QString& event, int timeoutMs = 20000);

    QList<QPair<QString, QJsonObject>> events;

private:
    std::unique_ptr<IpcClient> client_;
};

// A collector program in a sandbox of its own, with a client connected to it.
class ConnectedCollector : public CollectorConnection {
public:
    ConnectedCollector();
    ~ConnectedCollector();

    QString dataDirectory() const { return sandbox_.dataDirectory(); }
    // Starts the program headless and connects; false when either failed.
    bool start();
    // Ends the program as the session's end does; its exit code.
    int stop();

private:
    CollectorSandbox sandbox_;
    QProcessEnvironment environment_;
    std::unique_ptr<RunningCollector> running_;
};

}  // namespace orv::test
