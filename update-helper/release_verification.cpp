/*
 * Decides whether the operation's release may still be installed, and throws at the first check
 * that fails. It compares three sources: the configuration, the stored state and the operation
 * record. The stored trust is settled first because the catalog is verified under it, and the
 * channel's stored marks and the chosen time then feed both catalog checks. The staged file is
 * hashed last, so it is read only once everything said about it agrees.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include "core/platform/ownership.h"
#include "update-helper/file_tree.h"
#include "update-helper/installer_impl.h"
#include "updates/metadata/catalog.h"
#include "updates/metadata/release_record.h"
#include "updates/metadata/release_version.h"
#include "updates/metadata/trust.h"

namespace orv::updates {

namespace {

Error verificationFailed() { return {"verification-failed", "Local update operation failed"}; }

void require(bool condition) {
    if (!condition) throw verificationFailed();
}

}  // namespace

void Installer::Impl::verifyRelease() const {
    validateInstallerConfig(config, true);
    const QJsonObject state = unwrap(store.readState());

    // toObject turns a missing or wrongly typed trust into an empty object; the isObject test
    // below refuses that case whatever readTrust makes of it.
    const Result<Trust> parsedTrust = readTrust(state.value("trust").toObject());
    require(parsedTrust.ok() && state.value("trust").isObject());
    const Trust& trust = parsedTrust.value();
    // The stored trust may be newer than the configured one but not older: with generation 3
    // configured, 5 passes and 2 fails.
    require(trust.origin == config.trust.origin && trust.generation >= config.trust.generation);

    const QJsonObject release = operation.value("release").toObject();
    unwrap(checkReleaseRecord(release));
    const QJsonObject target = operation.value("target").toObject();
    const QJsonObject current = operation.value("current").toObject();
    // The three digests are tied together here, so comparing the file with the operation's digest
    // at the end also compares it with the release's.
    require(operation.value("releaseId") == release.value("id") &&
            operation.value("digest") == release.value("sha256") &&
            target.value("digest") == release.value("sha256"));
    for (const char* key : {"version", "sequence", "sourceCommit"}) {
        require(release.value(key) == target.value(key));
    }
    require(release.value("compatibility").toObject().value("storageWriteVersion") ==
            target.value("storageWriteVersion"));
    require(config.installed.value("version") == current.value("version") &&
            config.installed.value("sequence") == current.value("sequence") &&
            config.installed.value("storageVersion") == current.value("storageWriteVersion"));

    if (!incompatibilityReason(release, config.installed).isEmpty()) {
        throw Error{"bootstrap-required", "Helper or installed build is not compatible"};
    }

    const QJsonObject policy = release.value("publisherPolicy").toObject();
    require(policy.value("identity") == QJsonValue(config.publisherIdentity));
    // A mode other than "qualified" needs both the preview setting and a release on the preview
    // channel.
    require(policy.value("mode") == QJsonValue("qualified") ||
            (config.developmentPreview && release.value("channel") == QJsonValue("preview")));

    const QJsonObject channel =
        state.value("channels").toObject().value(release.value("channel").toString()).toObject();
    const QJsonValue highest = channel.value("highestSequence");
    const QJsonValue lastAccepted = channel.value("lastAcceptedTimeMs");
    require(highest.isDouble() && lastAccepted.isDouble());
    // toInteger gives -1 for a number that is not whole, such as 1.5, so the range check below
    // refuses fractions along with negatives.
    const CatalogState catalogState{highest.toInteger(-1), lastAccepted.toInteger(-1)};
    require(catalogState.highestSequence >= 0 && catalogState.lastAcceptedTimeMs >= 0);

    const QJsonValue envelope = operation.value("catalogEnvelope");
    require(envelope.isObject());
    const QByteArray envelopeBytes =
        QJsonDocument(envelope.toObject()).toJson(QJsonDocument::Compact);

    // Once a cloud-directed swap has begun it is judged at its admission, however long the
    // swap and the health run take.
    const bool admitted = operation.value("actor") == QJsonValue("cloud-follow-policy") &&
                          operation.value("applyStarted") == QJsonValue(true);
    // An admitted swap without a recorded admission time is judged at -1, not at the current
    // clock.
    const qint64 now =
        admitted ? operation.value("cloudFollowAdmittedAtMs").toInteger(-1) : clock();

    Result<VerifiedCatalog> verified = verifyCatalog(envelopeBytes, trust, catalogState, now);
    require(verified.ok());
    VerifiedCatalog& catalog = verified.value();
    // The acceptance time comes from the record and must equal the channel's last one: if this
    // catalog was accepted at 1000 and the channel now says 2000, the operation is refused.
    catalog.acceptedAtMs = operation.value("catalogAcceptedAtMs").toInteger(-1);
    require(isCatalogFresh(catalog, catalogState, now) &&
            catalogState.lastAcceptedTimeMs == catalog.acceptedAtMs);
    require(!catalog.payload.value("withdrawn").toArray().contains(release.value("id")));
    // The whole release object must equal a catalog entry; a matching id with one changed field is
    // not enough.
    require(catalog.payload.value("releases").toArray().contains(QJsonValue(release)));

    const QString staging = store.directory() + "/staging";
    unwrap(ensurePrivateDirectory(staging, false));
    require(hashFile(staging + "/artifact.part", release.value("size").toInteger(0)) ==
            operation.value("digest").toString());
}

}  // namespace orv::updates
