#pragma once

#include <functional>
#include <memory>

#include <QJsonObject>
#include <QObject>
#include <QString>

#include "core/ipc_protocol.h"
#include "core/result.h"
#include "core/secure_bytes.h"

namespace orv {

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

    explicit IpcServer(QObject* parent = nullptr);
    explicit IpcServer(IpcDeadlines deadlines, QObject* parent = nullptr);
    ~IpcServer() override;

    // {"directory": the verified data directory, "endpoint": the endpoint name} or an error.
    Result<QJsonObject> listenWithKeyProvider(const QString& directory, KeyProvider provider);
    Result<QJsonObject> listen(const QString& directory, SecureBytes key);

    void handle(const QString& method, Handler handler);
    void handleWithPeer(const QString& method, PeerHandler handler);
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
