/*
 * Runs an IPC server and its client in one process, with scripted answers. answer() registers a
 * handler once per method; the handler records each request, then looks up the script current at
 * that moment. For held methods the replies collect in pending_ until releaseHeld(). A failed
 * start is kept in listening_ and reported by connect().
 */
#include "settings-ui/tests/scripted_collector.h"

#include <QDir>
#include <QFile>

#include "tests/support/wait.h"

namespace orv::test {

ScriptedCollector::ScriptedCollector() {
    listening_ = QDir().mkdir(scratch.dataDirectory(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) &&
                 server.listen(scratch.dataDirectory(), key).ok();
}

ScriptedCollector::~ScriptedCollector() {
    client.close();
    server.close();
}

void ScriptedCollector::registerMethod(const QString& method) {
    server.handle(method, [this, method](const QJsonObject& params, IpcServer::Reply reply) {
        requests_.append({method, params});
        // The script runs on arrival even when the method is held, so a later answer() does not
        // change a reply already waiting.
        Result<QJsonObject> result = answers_.value(method)(params);
        if (!held_.contains(method)) {
            reply(std::move(result));
            return;
        }
        pending_.append([reply, result] { reply(result); });
    });
}

void ScriptedCollector::answer(const QString& method, Answer answer) {
    if (!answers_.contains(method)) registerMethod(method);
    answers_.insert(method, std::move(answer));
}

void ScriptedCollector::answer(const QString& method, const QJsonObject& result) {
    answer(method, [result](const QJsonObject&) -> Result<QJsonObject> { return result; });
}

void ScriptedCollector::releaseHeld() {
    held_.clear();
    // The queue is emptied before sending, so a request that arrives meanwhile cannot alter the
    // list being walked.
    for (const auto& send : std::exchange(pending_, {})) send();
}

bool ScriptedCollector::connect() {
    if (!listening_) return false;
    if (!client.connectTo(scratch.dataDirectory(), key).ok()) return false;
    return waitUntil([&] { return client.isReady(); });
}

QList<QJsonObject> ScriptedCollector::received(const QString& method) const {
    QList<QJsonObject> params;
    for (const auto& [name, object] : requests_) {
        if (name == method) params.append(object);
    }
    return params;
}

}  // namespace orv::test
