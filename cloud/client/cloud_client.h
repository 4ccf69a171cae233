#pragma once

#include <memory>

#include <QObject>

#include "cloud/client/cloud_transport.h"

namespace orv {

// The HTTPS client of the cloud service: one request at a time, bounded request and response,
// a time-out per path, redirects never followed, the peer always verified against the process's
// default TLS configuration.
class CloudClient : public QObject, public CloudTransport {
    Q_OBJECT

public:
    explicit CloudClient(bool allowLoopbackHttp, QObject* parent = nullptr);
    // A running request is aborted and answered "stopped"; requests made meanwhile are refused
    // the same way.
    ~CloudClient() override;

    void request(HttpMethod method, const QUrl& server, const QString& path,
                 const QByteArray& token, const QJsonObject& body, Completion done) override;
    void postUpdateStatus(const QUrl& server, const QByteArray& token, const QJsonObject& status,
                          const QString& installedChannel, Completion done) override;
    void cancelSupportRequest(const QString& requestId) override;
    void postBytes(const QUrl& server, const QString& path, const QByteArray& token,
                   const QByteArray& body, Completion done) override;

private:
    void requestBytes(HttpMethod method, const QUrl& server, const QString& path,
                      const QByteArray& token, const QByteArray& body, Completion done,
                      const QString& installedChannel);

    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace orv
