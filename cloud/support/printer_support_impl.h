#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "cloud/client/cloud_transport.h"
#include "cloud/support/printer_support.h"
#include "cloud/support/support_identity.h"

namespace orv {

// A caller's completion: answered once, by its flow or, when the object goes first, "stopped".
struct PendingSupportCall {
    PrinterSupport::Completion done;
    bool answered = false;
};

struct PrinterSupport::Impl {
    using Completion = PrinterSupport::Completion;

    PrinterSupport* owner;
    CloudStore& cloud;
    CredentialStore& credentials;
    CloudTransport& transport;
    // Kept by value: the service's text may be a temporary.
    const QString supportDirectory;
    Clock clock;
    QJsonObject grant;
    QJsonObject catalog;
    std::uint64_t generation = 0;
    bool busy = false;
    std::uint64_t requestGeneration = 0;
    QString operationId;
    QString accessRequestId;
    // The installation's signing key and the cache of its public key.
    SupportIdentity keys;
    std::list<std::shared_ptr<PendingSupportCall>> pending;

    Impl(PrinterSupport* support, CloudStore& cloudStore, CredentialStore& store,
         CloudTransport& cloudTransport, const QString& directory, Clock now);

    // The caller's completion, answered "stopped" if the object is destroyed first.
    Completion track(Completion done);
    void answerPendingStopped();

    void installGrant(const QJsonObject& grant);
    void withdrawGrant();
    // A thrown orv::Error goes to done; anything else as "Printer access settings could not be
    // verified".
    static void runSupportStep(const Completion& done, const std::function<void()>& step);
    // The grant's bearer token; the caller wipes it.
    QByteArray bearerToken() const;
    // One request to the grant's origin; an answer after the grant changed is "cancelled".
    void request(HttpMethod method, const QString& path, const QJsonObject& body, Completion done);
    void prepare(const QJsonObject& grant, Completion done);
    void manifestAnswered(Result<QJsonObject> answer, const Completion& finish);
    void catalogAnswered(Result<QJsonObject> answer, const Completion& finish);
    void refresh(Completion done);

    // Provisioned access.
    void provision(const QJsonObject& params, Completion done);
    void cancelProvisioning(const QString& id);
    void refreshEndpoints(const QStringList& addresses, int index, std::uint64_t expected,
                          Completion done);
    void storeAccess(const QJsonObject& answer, const QJsonObject& request);
    QJsonObject loadAccess() const;
    void saveAccess(const QJsonObject& access) const;
    // The printer addresses stored under the current grant's scope, in stored order.
    QStringList storedAddresses() const;
};

}  // namespace orv
