#pragma once

#include <memory>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

namespace orv::test {

// The installer download server of tests/peers/installer-server.py, one process per object,
// serving a certificate of the per-run test CA (fixture "test-ca"), or of the CA nobody trusts.
class InstallerServer {
public:
    enum class Certificate { Trusted, Untrusted };

    // On 127.0.0.1 and a free port, or on the address and port given.
    explicit InstallerServer(Certificate certificate = Certificate::Trusted,
                             const QString& address = {}, int port = 0);
    ~InstallerServer();

    // Empty once the server listens; otherwise why it does not.
    QString error() const;
    int port() const;
    // https://localhost:PORT followed by the path.
    QUrl url(const QString& path) const;

    // Answers every later request of the path with the reply (members in installer-server.py).
    void route(const QString& path, const QJsonObject& reply);
    void reset();
    // Every request received, in order: {method, path}.
    QJsonArray requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace orv::test
