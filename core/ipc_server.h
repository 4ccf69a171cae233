#pragma once

#include <functional>
#include <memory>

#include <QJsonObject>
#include <QObject>
#include <QString>

#include "core/headers/guard.h"
#include "core/headers/result.h"
#include "core/ipc_protocol.h"
#include "core/secure_bytes.h"

namespace orv {

// What a method registered with a context answers when its handler does not.
struct IpcMethodGuard {
    // Once the context is gone, in place of calling the handler.
    Result<QJsonObject> gone = Error{"stopped", "Collector stopped"};
    // For anything thrown that is not an orv::Error; an orv::Error is its own answer.
    Error fallback = ipcFallback();
};

// The collector's end of the local protocol: owns the data directory's lock while it listens,
// authenticates every client, dispatches requests to handlers registered by name and pushes
// events to authenticated clients.
class IpcServer : public QObject {
    Q_OBJECT

public:
    // Called once per request, at once or later, on the server's thread.
    using Reply = std::function<void(Result<QJsonObject>)>;
    using Handler = std::function<void(const QJsonObject& params, Reply reply)>;
    using PeerHandler =
        std::function<void(quint64 session, const QJsonObject& params, Reply reply)>;
    using KeyProvider = std::function<Result<SecureBytes>(const QString& directory)>;
    using Guard = IpcMethodGuard;

    explicit IpcServer(QObject* parent = nullptr);
    explicit IpcServer(IpcDeadlines deadlines, QObject* parent = nullptr);
    ~IpcServer() override;

    // {"directory": the verified data directory, "endpoint": the endpoint name} or an error.
    Result<QJsonObject> listenWithKeyProvider(const QString& directory, KeyProvider provider);
    Result<QJsonObject> listen(const QString& directory, SecureBytes key);

    void handle(const QString& method, Handler handler);
    void handleWithPeer(const QString& method, PeerHandler handler);
    // The handler is called only while context exists; the server keeps the entry for its own
    // life, so an object that goes first registers this way. A request is answered once however
    // often the handler replies or throws: the server's delivery drops every later answer.
    void handle(const QString& method, const QObject* context, Handler handler, Guard guard = {});
    void handleWithPeer(const QString& method, const QObject* context, PeerHandler handler,
                        Guard guard = {});
    void broadcast(const QString& event, const QJsonObject& params);
    // From now on every valid request that is not refused as busy is answered "stopping".
    void setStopping();
    // Drops every peer without peerClosed, wipes the key and releases the lock at once.
    void close();
    QString directory() const;

signals:
    void peerClosed(qulonglong session);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
