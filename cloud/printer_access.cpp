/*
 * Answers printer-access calls on the spot, without a cloud request: provisioning succeeds at
 * once, cancelling has nothing to stop, and identity is refused.
 */
#include <QTimer>

#include "cloud/printer_support_impl.h"
#include "monitoring/catalog/printer_address.h"

namespace orv {

// Until the cloud provisions access, a printer is reached with its stored or default access.
void PrinterSupport::Impl::provision(const QJsonObject&, Completion done) {
    done(QJsonObject{{"cached", true}});
}

void PrinterSupport::Impl::cancelProvisioning(const QString&) {}

void PrinterSupport::Impl::refreshEndpoints(const QStringList&, int, std::uint64_t expected,
                                            Completion done) {
    // The caller passes the generation it started from; a different one now means its work is
    // outdated, so it gets "cancelled".
    if (generation != expected) {
        done(Error{QStringLiteral("cancelled"), QStringLiteral("Printer setup changed")});
        return;
    }
    done(QJsonObject{{"updated", true}});
}

QStringList PrinterSupport::Impl::storedAddresses() const { return {}; }

// The address is normalized only to reject a bad one; an acceptable address gives an empty list,
// which is a success and not an error.
Result<QJsonArray> PrinterSupport::credentialsFor(const QString& address) const {
    const Result<QString> normalized = normalizePrinterAddress(address);
    if (!normalized.ok()) return normalized.error();
    return QJsonArray();
}

Result<QJsonObject> PrinterSupport::identity() {
    return Error{QStringLiteral("method-not-allowed"),
                 QStringLiteral("Local method is unavailable")};
}

}  // namespace orv
