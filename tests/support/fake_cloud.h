#pragma once

#include <memory>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

namespace orv::test {

// The fake cloud service of tests/peers/fake-cloud.py, one process per object, serving a
// certificate of the per-run test CA (fixture "test-ca"), or of the CA nobody trusts.
class FakeCloud {
public:
    enum class Certificate { Trusted, Untrusted };

    explicit FakeCloud(Certificate certificate = Certificate::Trusted);
    ~FakeCloud();

    // Empty once the service listens; otherwise why it does not.
    QString error() const;
    // https://localhost:PORT
    QUrl url() const;
    int port() const;

    // Answers the next `times` requests of "METHOD path" with the reply (-1: a standing reply,
    // until removed or reset); see fake-cloud.py for its members.
    void script(const QString& key, const QJsonObject& reply, int times = -1);
    // Removes the scripts of "METHOD path", standing replies included.
    void unscript(const QString& key);
    // Forgets scripts, sessions, registrations and the request log.
    void reset();
    // The token no longer counts as signed in or registered.
    void revoke(const QByteArray& token);
    // Changes the printer-support routes (members in fake-cloud.py's PrinterSupportRoutes);
    // answers {"serverId"}.
    QJsonObject printerSupport(const QJsonObject& settings = {});
    // Every request received, in order: {method, path, headers, body}.
    QJsonArray requests() const;
    // Only those of "METHOD path".
    QJsonArray requests(const QString& key) const;
    // The telemetry batches received, opened with the key issued at enrolment: {batchId, payload}.
    QJsonArray telemetry() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Why the per-run test CA is not in the system trust store (no root, fixture missing); empty when
// it is.
QString testCaUnavailable();
// Adds the per-run test CA to this process's default TLS configuration, for in-process tests that
// run without the CA in the system store. Answers false when there is no CA file.
bool trustTestCaInProcess();

}  // namespace orv::test
