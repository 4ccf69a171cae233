#pragma once

#include <memory>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace orv::test {

// The fake update distribution server of tests/peers/update_server.py, one process per object,
// serving a certificate of the per-run test CA (fixture "test-ca"), or of the CA nobody trusts.
class UpdateServer {
public:
    enum class Certificate { Trusted, Untrusted };

    struct Artifact {
        QString sha256;
        QString path;  // /api/updates/v1/artifacts/<sha256>
        qint64 size = 0;
        QByteArray etag;  // "\"<sha256>\""
    };

    explicit UpdateServer(Certificate certificate = Certificate::Trusted);
    ~UpdateServer();

    // Empty once the server listens; otherwise why it does not.
    QString error() const;
    // https://localhost:PORT, the trust origin.
    QUrl origin() const;
    // The origin followed by the path.
    QUrl url(const QString& path) const;

    // An artifact of seeded pseudo-random bytes, of the bytes given, or of a file's bytes.
    Artifact addArtifact(qint64 size, int seed = 0);
    Artifact addArtifact(const QByteArray& bytes);
    Artifact addArtifactFile(const QString& path);
    // Answers the next `times` requests of the path with the reply (-1: until reset); see
    // update_server.py for its members, the artifact faults among them.
    void script(const QString& path, const QJsonObject& reply, int times = -1);
    // Lets the bodies held at the gate (the artifact fault "hold") go on, and later ones pass it.
    void release(const QString& gate);
    // How the report-grant route issues grants: the bearer token it expects, the grant's members
    // ("product" and "reportPublicKey" default to "collector" and the request's key), and the
    // members to leave out. The server also checks the signatures of grant requests and reports.
    void issueReportGrants(const QByteArray& token, const QJsonObject& grant,
                           const QStringList& drop = {});
    // Forgets scripts, artifacts, the grant set-up, the gates and the request log; held bodies go
    // on.
    void reset();
    // Every request received, in order: {method, path, headers, body}.
    QJsonArray requests() const;
    // The value of a logged request's header, whatever the case of its name; null when absent.
    static QJsonValue header(const QJsonObject& request, const QString& name);

private:
    Artifact artifact(const QJsonObject& request);

    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace orv::test
