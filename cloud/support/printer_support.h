#pragma once

#include <memory>
#include <optional>

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include "core/clock.h"
#include "core/headers/result.h"
#include "seams/support_part.h"

namespace orv {

class CloudStore;
class CloudTransport;
class CredentialStore;

// Cloud printer support: under the grant the registration hands it, keeps the server's signing
// identity and signed catalogue, and asks the cloud for the access of printers it manages. Main
// thread only. Each completion is answered once; one still pending when the object goes is
// answered "stopped".
class PrinterSupport final : public QObject, public SupportPart {
    Q_OBJECT

public:
    // The support directory holds the trust, catalogue and access files of every server.
    PrinterSupport(CloudStore& cloud, CredentialStore& credentials, CloudTransport& transport,
                   const QString& supportDirectory, Clock clock, QObject* parent = nullptr);
    ~PrinterSupport() override;

    // The grant as a JSON object: {"origin", "serverId" (may be missing), "customerId",
    // "installationId", "generation", "tokenRef", "freshAuthentication", "networkEnabled"}.
    void setGrant(const QJsonObject& grant);
    void setGrant(const SupportGrant& grant) override;
    void reset() override;
    void cancel(const QString& operationId) override;
    QJsonObject catalog() const override;
    std::int64_t generation() const override;
    void prepare(const QJsonObject& grant, Completion done);
    void prepare(const SupportGrant& grant, Completion done) override;
    void refresh(Completion done) override;
    // Asks the cloud for the access of {"endpoint", "operationId"} and stores it.
    void provision(const QJsonObject& request, Completion completion) override;
    // The stored access entries {"port", "credentials"} of the address in the current scope.
    Result<QJsonArray> credentialsFor(const QString& address) const override;
    Result<QJsonObject> identity() override;

    struct Impl;
    // {"publicKey"} without a request; with one, the proof {"publicKey", "issuedAt",
    // "signature"} over it. Failures are thrown.
    static QJsonObject signRequest(Impl& impl, const std::optional<QJsonObject>& request);

private:
    std::unique_ptr<Impl> impl;
};

// The grant as printer support holds it; an empty server id is left out.
QJsonObject supportGrantObject(const SupportGrant& grant);

// The key under which access.json keeps the entries of one server, customer and installation.
QString accessScopeKey(const QJsonObject& grant);

}  // namespace orv
