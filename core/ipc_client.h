#pragma once

#include <functional>
#include <memory>

#include <QJsonObject>
#include <QObject>
#include <QString>

#include "core/headers/result.h"
#include "core/ipc_protocol.h"
#include "core/json.h"
#include "core/secure_bytes.h"

namespace orv {

// The user's end of the local protocol: connects to the collector serving a data directory,
// authenticates both ways, sends requests and relays the collector's events. Never reconnects by
// itself; call connectTo again after disconnected.
class IpcClient : public QObject {
    Q_OBJECT

public:
    // Invoked exactly once per call, possibly before call returns. Calls beyond the server's limit
    // in flight wait in the client, in order; each call's deadline counts from the call.
    using Callback = std::function<void(Result<QJsonObject>)>;

    explicit IpcClient(QObject* parent = nullptr);
    explicit IpcClient(IpcDeadlines deadlines, QObject* parent = nullptr);
    ~IpcClient() override;

    // {"connecting": true} once the attempt has started; the outcome is ready or disconnected.
    Result<QJsonObject> connectTo(const QString& directory, SecureBytes key);
    // True from ready until disconnected: the handshake is verified and the connection open.
    bool isReady() const;
    void call(const QString& method, const QJsonObject& params, Callback callback);
    // Fails every pending and queued call with "disconnected" and emits disconnected once.
    void close();

signals:
    void ready();
    void disconnected();
    void notification(const QString& event, const orv::Json& params);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
