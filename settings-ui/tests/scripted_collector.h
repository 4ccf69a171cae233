#pragma once

#include <functional>
#include <memory>

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include "core/headers/result.h"
#include "core/ipc_client.h"
#include "core/ipc_server.h"
#include "core/tests/ipc_test_support.h"

namespace orv::test {

// core's server in this process, answering each method as the test scripts it, for what a real
// collector never answers; with a client connected to it.
class ScriptedCollector {
public:
    using Answer = std::function<Result<QJsonObject>(const QJsonObject& params)>;

    ScriptedCollector();
    ~ScriptedCollector();

    // From now on the method answers so; an unscripted method fails "method-not-allowed".
    void answer(const QString& method, Answer answer);
    void answer(const QString& method, const QJsonObject& result);
    // Connects the client and waits for it to be ready (false also when the server could not
    // listen).
    bool connect();
    void broadcast(const QString& event, const QJsonObject& params = {}) {
        server.broadcast(event, params);
    }
    // Replies to the method wait until releaseHeld.
    void hold(const QString& method) { held_.insert(method); }
    void releaseHeld();
    // The params of the requests of that method received so far, oldest first.
    QList<QJsonObject> received(const QString& method) const;

    IpcScratch scratch;
    SecureBytes key = randomKey();
    IpcServer server;
    IpcClient client;

private:
    void registerMethod(const QString& method);
    bool listening_ = false;
    QHash<QString, Answer> answers_;
    QList<std::pair<QString, QJsonObject>> requests_;
    QSet<QString> held_;
    QList<std::function<void()>> pending_;
};

}  // namespace orv::test
