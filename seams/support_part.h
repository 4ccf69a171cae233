#pragma once

#include <cstdint>

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"
#include "monitoring/catalog/printer_support_service.h"

namespace orv {

// What printer support may act on behalf of: a customer of one server, with the credential-store
// name of the bearer token to use.
struct SupportGrant {
    QString origin;
    // Empty for a grant of a sign-in session.
    QString serverId;
    QString customerId;
    QString installationId;
    std::int64_t generation = 0;
    QString tokenRef;
    bool freshAuthentication = false;
    bool networkEnabled = false;
};

// Printer support as the collector service drives it: the catalogue in force and provisioned
// access.
class SupportPart : public PrinterSupportService {
public:
    // Forgets the grant and the cloud catalogue; the shipped catalogue applies again.
    virtual void reset() = 0;
    // Installs the grant; a grant of another server forgets the cloud catalogue.
    virtual void setGrant(const SupportGrant& grant) = 0;
    // Installs the grant and brings the server's signing identity and catalogue up to date;
    // answers done once.
    virtual void prepare(const SupportGrant& grant, Completion done) = 0;
    // Under the installed grant: the catalogue, then the provisioned access of every stored
    // printer address; answers done once ({"skipped": true} without a grant or network use).
    virtual void refresh(Completion done) = 0;
    // {"publicKey"}: the installation's support identity, made on first use.
    virtual Result<QJsonObject> identity() = 0;
};

}  // namespace orv
