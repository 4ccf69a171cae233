/*
 * Decides whether an update directed by cloud-follow-policy may still go ahead, and keeps the
 * evidence for it. admitCloudFollow has verifyCloudFollowEvidence check the recorded evidence,
 * then asks guard for a current target and catalog and holds them against the release in the
 * operation. Accepted catalog bounds are written to the store before the operation is updated. It
 * also starts the timer that Installer::apply tests before the swap. Failed checks leave as thrown
 * errors.
 */
#include <algorithm>

#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>

#include "update-helper/cloud_follow_guard.h"
#include "update-helper/file_tree.h"
#include "update-helper/installer_impl.h"
#include "updates/cloud-follow/cloud_follow_request.h"
#include "updates/cloud-follow/cloud_follow_target.h"
#include "updates/cloud-follow/registration_binding.h"
#include "updates/metadata/catalog.h"
#include "updates/metadata/trust.h"

namespace orv::updates {

namespace {

constexpr char kCloudFollowPolicy[] = "cloud-follow-policy";
constexpr qint64 kAuthorityWindowMs = 120000;

void require(bool condition, const char* code = "verification-failed") {
    if (!condition) throwError(code, "Local update operation failed");
}

}  // namespace

void requireCloudAuthority(bool held) {
    if (!held) throwError("cloud-target-unavailable", "Current Cloud authority unavailable");
}

QJsonObject Installer::Impl::verifyCloudFollowEvidence() const {
    const QJsonObject release = operation.value("release").toObject();
    const QJsonObject cloudFollow = operation.value("cloudFollow").toObject();
    const QJsonObject target = cloudFollow.value("target").toObject();
    const QJsonObject binding = cloudFollow.value("binding").toObject();

    const QString fingerprint = bindingFingerprint(binding);
    // The fingerprint is recomputed from the binding and compared with the stored one; the fixed
    // sizes, six and three, turn away extra fields that these checks would not look at.
    require(!fingerprint.isEmpty() && binding.size() == 6 && cloudFollow.size() == 3 &&
                cloudFollow.value("registrationGeneration") == QJsonValue(fingerprint),
            "registration-changed");
    // At its own issue time a target is fresh by construction: this checks its form and binding.
    unwrap(parseCloudFollowTarget(target, binding, target.value("issuedAt").toInteger(-1)));
    require(target.value("version") == release.value("version") &&
            target.value("channel") == release.value("channel"));
    // The id is recomputed from target, binding and release, so a record that pairs the id with
    // another combination fails.
    require(operation.value("requestId") ==
            QJsonValue(cloudFollowRequestId(target, binding, release)));
    return binding;
}

void Installer::Impl::admitCloudFollow() {
    if (operation.value("actor") != QJsonValue(kCloudFollowPolicy)) return;
    require(guard && operation.value("applyStarted") != QJsonValue(true),
            "cloud-target-unavailable");

    QJsonObject state = unwrap(store.readState());
    const Trust trust = unwrap(readTrust(state.value("trust").toObject()));
    // The stored trust may be newer than the configured one but not older: with generation 3
    // configured, 3 and 4 pass and 2 fails.
    require(trust.origin == config.trust.origin && trust.generation >= config.trust.generation);

    const QJsonObject release = operation.value("release").toObject();
    const QString channel = release.value("channel").toString();
    QJsonObject channels = state.value("channels").toObject();
    const QJsonObject recorded = channels.value(channel).toObject();
    const CatalogState catalogState{recorded.value("highestSequence").toInteger(-1),
                                    recorded.value("lastAcceptedTimeMs").toInteger(-1)};

    const QJsonObject binding = verifyCloudFollowEvidence();
    const QJsonObject answer = unwrap(guard(operation, trust, catalogState));
    require(answer.keys() ==
            QStringList{"catalogAcceptedAtMs", "catalogEnvelope", "target"});  // keys are sorted

    const QJsonObject target =
        unwrap(parseCloudFollowTarget(answer.value("target").toObject(), binding, clock()));
    require(target.value("version") == release.value("version") &&
                target.value("channel") == release.value("channel"),
            "cloud-target-changed");

    // The shorter limit wins: 45000 ms left on the target gives 45000, 300000 gives 120000. The
    // timer starts at once, so the catalog checks and disk writes below use up part of the window.
    admissionWindowMs =
        std::min(target.value("expiresAt").toInteger(0) - clock(), kAuthorityWindowMs);
    admissionTimer.start();

    const QJsonValue acceptedValue = answer.value("catalogAcceptedAtMs");
    const qint64 accepted = acceptedValue.toInteger(-1);
    // The comparison as double rejects fractions: 5.5 makes toInteger return -1, which differs
    // from 5.5.
    require(acceptedValue.isDouble() && acceptedValue.toDouble() == double(accepted) &&
            accepted >= catalogState.lastAcceptedTimeMs && accepted <= clock());

    const QJsonObject envelope = answer.value("catalogEnvelope").toObject();
    VerifiedCatalog catalog = unwrap(verifyCatalog(
        QJsonDocument(envelope).toJson(QJsonDocument::Compact), trust, catalogState, clock()));
    // Freshness is then judged from the acceptance time the guard reported, not from this moment.
    catalog.acceptedAtMs = accepted;
    require(isCatalogFresh(catalog, catalogState, clock()));
    const ReleaseRecord matched =
        unwrap(matchCloudFollowRelease(catalog.payload, config.installed, target));
    require(matched == release);

    // The new bounds are flushed to disk before the operation records its admission, so a stop in
    // between cannot leave an admission whose catalog is unrecorded.
    channels.insert(channel, QJsonObject{{"highestSequence", catalog.payload.value("sequence")},
                                         {"lastAcceptedTimeMs", accepted}});
    state.insert("channels", channels);
    unwrap(store.writeState(state));
    requireFlush(store.directory() + "/state.json", false);
    requireFlush(store.directory(), true);

    QJsonObject cloudFollow = operation.value("cloudFollow").toObject();
    // apply parses this target once more before the swap, so the fresh one has to replace the old.
    cloudFollow.insert("target", target);
    operation.insert("cloudFollow", cloudFollow);
    operation.insert("catalogEnvelope", envelope);
    operation.insert("catalogAcceptedAtMs", accepted);
    operation.insert("cloudFollowAdmittedAtMs", clock());
    recordHelperPhase("cloud-authorized");
}

}  // namespace orv::updates
