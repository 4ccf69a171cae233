#pragma once

#include <memory>

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcessEnvironment>
#include <QString>

#include "core/result.h"
#include "tests/support/collector_process.h"

namespace orv {
class IpcClient;
}

namespace orv::test {

// A collector program in a sandbox of its own, with a client connected as the settings window
// connects: its requests and the events it received. While the program runs, this process reads
// the sandbox's per-user locations, so that the stores of the data directory open here too.
class ConnectedCollector {
public:
    ConnectedCollector();
    ~ConnectedCollector();

    QString dataDirectory() const { return sandbox_.dataDirectory(); }
    // Starts the program headless and connects; false when either failed.
    bool start();
    // Ends the program as the session's end does; its exit code.
    int stop();

    Result<QJsonObject> call(const QString& method, const QJsonObject& params = {});
    // The next event of that name, consumed; empty when none came in time.
    QJsonObject next(const QString& event, int timeoutMs = 20000);

    QList<QPair<QString, QJsonObject>> events;

private:
    CollectorSandbox sandbox_;
    QProcessEnvironment environment_;
    std::unique_ptr<RunningCollector> running_;
    std::unique_ptr<IpcClient> client_;
};

}  // namespace orv::test
