/*
 * Serves printer support from memory: the catalogue is loaded at construction, and provisioning
 * finishes without any work.
 */
#include "monitoring/catalog/local_printer_support.h"

#include "monitoring/catalog/bundled_profiles.h"
#include "monitoring/catalog/printer_address.h"

namespace orv {

// The shipped catalogue never changes while the process runs: read it once.
LocalPrinterSupport::LocalPrinterSupport() : catalog_(loadBundledProfiles()) {}

QJsonObject LocalPrinterSupport::catalog() const { return catalog_; }

std::int64_t LocalPrinterSupport::generation() const { return 0; }

void LocalPrinterSupport::provision(const QJsonObject&, Completion completion) {
    // Runs before provision returns, so the caller must have its own state ready beforehand.
    completion(QJsonObject{{"cached", true}});
}

Result<QJsonArray> LocalPrinterSupport::credentialsFor(const QString& address) const {
    const Result<QString> normalized = normalizePrinterAddress(address);
    // Keeps a malformed address distinct from a valid one without credentials.
    if (!normalized.ok()) return normalized.error();
    return QJsonArray();
}

void LocalPrinterSupport::cancel(const QString&) {}

}  // namespace orv
