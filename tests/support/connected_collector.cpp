/*
 * Runs a collector in a sandbox and talks to it as a client, turning the client's signals into
 * calls that block until an answer, an event or a timeout. start() must come before call(): it
 * waits for the ready line, then connects with the key found in the data directory. Events gather
 * in one list in order of arrival, and next() takes them out of it. stop() drops the client before
 * it ends the program.
 */
#include "tests/support/connected_collector.h"

#include <optional>

#include "core/ipc_client.h"
#include "core/ipc_key.h"
#include "core/secure_bytes.h"
#include "tests/support/wait.h"

namespace orv::test {

CollectorConnection::CollectorConnection() = default;

CollectorConnection::~CollectorConnection() = default;

bool CollectorConnection::connect(const QString& dataDirectory,
                                  const QProcessEnvironment& environment) {
    // These variables change for the whole test process and stay changed after disconnect().
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        qputenv(name, environment.value(name).toUtf8());
    }
    Result<SecureBytes> key = loadIpcKey(dataDirectory, false);
    if (!key.ok()) return false;
    // The handlers are attached before connectTo(), so that no signal raised while connecting is
    // missed.
    client_ = std::make_unique<IpcClient>();
    bool ready = false;
    QObject::connect(client_.get(), &IpcClient::ready, [&] { ready = true; });
    QObject::connect(client_.get(), &IpcClient::notification,
                     [this](const QString& event, const QJsonObject& params) {
                         events.append({event, params});
                     });
    return client_->connectTo(dataDirectory, std::move(key.value())).ok() &&
           waitUntil([&] { return ready; });
}

void CollectorConnection::disconnect() { client_.reset(); }

Result<QJsonObject> CollectorConnection::call(const QString& method, const QJsonObject& params) {
    if (!client_) return Error{"not-connected", method};
    std::optional<Result<QJsonObject>> answer;
    client_->call(method, params, [&](Result<QJsonObject> result) { answer = result; });
    if (!waitUntil([&] { return answer.has_value(); }, 20000)) return Error{"timeout", method};
    return *answer;
}

QJsonObject CollectorConnection::next(const QString& event, int timeoutMs) {
    QJsonObject found;
    waitUntil(
        [&] {
            // The oldest match is removed and the rest keep their order: from a, b, a, next("b")
            // leaves a, a.
            for (qsizetype i = 0; i < events.size(); ++i) {
                if (events[i].first == event) {
                    found = events.takeAt(i).second;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

ConnectedCollector::ConnectedCollector() : environment_(sandbox_.environment()) {}

ConnectedCollector::~ConnectedCollector() { stop(); }

bool ConnectedCollector::start() {
    running_ = std::make_unique<RunningCollector>(
        sandbox_, QStringList{"--headless", "--data-dir", sandbox_.dataDirectory()}, environment_);
    return running_->waitReady() && connect(sandbox_.dataDirectory(), environment_);
}

int ConnectedCollector::stop() {
    disconnect();
    // 0 also means that nothing was running, so a second stop() answers 0 whatever the first one
    // answered.
    if (!running_) return 0;
    const int code = running_->terminate();
    running_.reset();
    return code;
}

}  // namespace orv::test
