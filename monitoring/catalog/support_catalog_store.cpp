/*
 * Keeps one signed catalogue per server on disk and decides which catalogue is in force. A stored
 * catalogue is verified again at each read, with the manifest saved beside it; when that fails,
 * the shipped one is used. Installing requires a trust record, verifies the new envelope against
 * it, compares revisions with the stored catalogue and writes only after every check has passed.
 */
#include "monitoring/catalog/support_catalog_store.h"

#include <optional>

#include "core/headers/guard.h"
#include "monitoring/catalog/bundled_profiles.h"
#include "monitoring/catalog/catalog_envelope.h"
#include "monitoring/catalog/support_files.h"
#include "monitoring/catalog/support_trust.h"

namespace orv {

namespace {

QString catalogPath(const QString& directory, const QString& serverKey) {
    return supportFilePath(directory, serverKey, QStringLiteral("catalog"));
}

// The stored catalogue, checked against the manifest it was installed under.
std::optional<QJsonObject> verifiedStoredCatalog(const QJsonObject& storedFile,
                                                 const QJsonObject& trust) {
    if (trust.isEmpty()) return std::nullopt;
    const QJsonObject manifest = storedFile.value(QLatin1String("manifest")).toObject();
    // The manifest must name the same server as the current trust, but the signature is checked
    // with the manifest's own key. A stored catalogue therefore stays usable after the trust
    // record has moved on to another key.
    if (!isValidSupportTrust(manifest) ||
        manifest.value(QLatin1String("serverId")) != trust.value(QLatin1String("serverId"))) {
        return std::nullopt;
    }
    const Result<QJsonObject> catalog =
        verifyCatalogEnvelope(storedFile.value(QLatin1String("envelope")).toObject(),
                              manifest.value(QLatin1String("publicKey")).toString(),
                              manifest.value(QLatin1String("keyId")).toString());
    if (!catalog.ok()) return std::nullopt;
    return catalog.value();
}

std::optional<QJsonObject> storedCatalogFor(const QString& directory, const QString& serverKey) {
    const QJsonObject trust = readSupportTrust(directory, serverKey);
    if (trust.isEmpty()) return std::nullopt;
    return verifiedStoredCatalog(
        readSupportJson(catalogPath(directory, serverKey), kSupportCatalogReadLimit), trust);
}

}  // namespace

bool hasVerifiedStoredCatalog(const QString& directory, const QString& serverKey) {
    return storedCatalogFor(directory, serverKey).has_value();
}

Result<QJsonObject> effectiveSupportCatalog(const QString& directory, const QString& serverKey) {
    try {
        // No stored catalogue and a refused one look the same here: both fall through to the
        // shipped catalogue without an error.
        if (auto stored = storedCatalogFor(directory, serverKey)) return *std::move(stored);
    } catch (...) {
        // Whatever goes wrong with the stored files, the shipped catalogue stays in force.
    }
    return loadBundledProfiles();
}

Result<QJsonObject> installSupportCatalog(const QString& directory, const QString& serverKey,
                                          const QJsonObject& envelope) {
    return guardStorage([&] {
        const QJsonObject trust = readSupportTrust(directory, serverKey);
        if (trust.isEmpty()) {
            throwError(QStringLiteral("authentication-required"),
                       QStringLiteral("Authenticate before updating printer support"));
        }
        // A new envelope is checked with the current trust, unlike a stored one, which is checked
        // with its own manifest.
        const QJsonObject catalog = unwrap(
            verifyCatalogEnvelope(envelope, trust.value(QLatin1String("publicKey")).toString(),
                                  trust.value(QLatin1String("keyId")).toString()));
        const QString path = catalogPath(directory, serverKey);
        const QJsonObject storedFile = readSupportJson(path, kSupportCatalogReadLimit);
        const std::optional<QJsonObject> stored = verifiedStoredCatalog(storedFile, trust);
        // Validation has already required a whole number of at least 1 within the exact range of a
        // double, so the conversion loses nothing.
        const qint64 revision = catalog.value(QLatin1String("revision")).toInteger();

        // With revision 7 stored, the same envelope again returns the stored catalogue without
        // writing, so a repeated install succeeds. A different envelope with revision 7 or lower
        // is refused, and revision 8 goes on to the next check.
        if (stored && revision <= stored->value(QLatin1String("revision")).toInteger()) {
            if (storedFile.value(QLatin1String("envelope")) == QJsonValue(envelope)) return *stored;
            throwError(QStringLiteral("catalog-rollback"),
                       QStringLiteral("Support catalog revision did not increase"));
        }
        // The trust record names the revision expected. This comes after the comparison above, so
        // repeating the stored envelope succeeds even when the trust already names a newer
        // revision.
        if (revision != trust.value(QLatin1String("revision")).toInteger()) {
            throwError(QStringLiteral("invalid-response"),
                       QStringLiteral("Support catalog revision changed during download"));
        }
        // The trust is saved with the envelope as its manifest, so the key needed to verify it
        // later is in the same record.
        const QJsonObject record{{"manifest", trust}, {"envelope", envelope}};
        // A failed write throws here, so the catalogue is returned only once it has been stored.
        unwrap(writeSupportJson(directory, path, record));
        return catalog;
    });
}

}  // namespace orv
