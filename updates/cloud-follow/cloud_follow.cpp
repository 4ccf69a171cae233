/*
 * Turns targets delivered by the cloud into approvals at the update client, and reports the
 * progress as one status object. observe checks a target against the present binding, the wall
 * clock and the last accepted target, then gives the client its follow context before asking for
 * approval; expire withdraws that context. Hooks installed by the constructor let the client ask
 * whether a target is still the one followed. A generation number, raised on acceptance and on
 * expiry, marks approval answers that come too late.
 */
#include "updates/cloud-follow/cloud_follow.h"

#include <algorithm>

#include <QPointer>

#include "core/build_info.h"
#include "core/guarded_completion.h"
#include "updates/client/client.h"
#include "updates/cloud-follow/cloud_follow_impl.h"
#include "updates/cloud-follow/cloud_follow_target.h"
#include "updates/cloud-follow/registration_binding.h"

namespace orv::updates {

namespace {

constexpr qint64 kMaximumLifeMs = 120000;

// Folds the client's finer phases into the few that the status shows. "ready" still counts as
// downloading, and an empty or unknown phase reads as "waiting".
QString phaseOfOperation(const QString& phase) {
    if (phase == "downloading" || phase == "verifying" || phase == "ready") return "downloading";
    if (phase == "quiescing" || phase == "backing-up" || phase == "applying") return "installing";
    if (phase == "restarting" || phase == "health-check") return "restarting";
    if (phase == "failed" || phase == "rolled-back") return "failed";
    if (phase == "recovery-required") return "recovery-required";
    return "waiting";
}

}  // namespace

// Judged afresh on each call, so a target can lapse before the expiry timer has run. The deadline
// itself is already too late, and a wall clock behind the last accepted contact also ends the
// target, since its expiry is given in wall time.
bool CloudFollow::Impl::isActive() const {
    if (target.isEmpty()) return false;
    if (monotonicClock() >= deadline) return false;
    const qint64 wall = wallClock();
    if (wall < lastContact) return false;
    if (bindingFingerprint(binding) != bindingFingerprint(bindingProvider())) return false;
    return parseCloudFollowTarget(target, binding, wall).ok();
}

// Does not depend on a target being followed: the status can say "automatic" while none is active.
bool CloudFollow::Impl::policyInForce() const {
    if (policy) return policy();
    return !bindingFingerprint(bindingProvider()).isEmpty();
}

bool CloudFollow::Impl::supported() const {
    const QJsonObject installed = client.status().value("installed").toObject();
    return installed.value("target").toString() == QLatin1String(build_info::target);
}

CloudFollow::CloudFollow(Client& client, std::function<QJsonObject()> bindingProvider,
                         MillisecondClock wallClock, MillisecondClock monotonicClock,
                         QObject* parent, std::function<bool()> policy)
    : QObject(parent),
      impl_(std::make_unique<Impl>(client, std::move(bindingProvider), std::move(policy),
                                   std::move(wallClock), std::move(monotonicClock))) {
    // The client outlives this object, so the hooks hold a guarded pointer and answer false once
    // it is gone.
    const QPointer<CloudFollow> self(this);
    client.setCloudFollowHooks(
        [self](const QJsonObject& target, const QJsonObject& binding) {
            if (!self) return false;
            const Impl& d = *self->impl_;
            return d.isActive() && target == d.target &&
                   bindingFingerprint(binding) == bindingFingerprint(d.binding);
        },
        [self] { return self && self->impl_->policyInForce(); });
    impl_->expiryTimer = new QTimer(this);
    impl_->expiryTimer->setSingleShot(true);
    // A coarse timer may wake up to 5 % early, find the target alive and never fire again.
    impl_->expiryTimer->setTimerType(Qt::PreciseTimer);
    connect(impl_->expiryTimer, &QTimer::timeout, this, [this] {
        Impl& d = *impl_;
        // If the deadline is 10,000 and the clock reads 9,990, the timer is set for 10 ms more.
        // The floor of 1 covers a clock that reaches the deadline between the two reads.
        if (!d.isActive()) return expire();
        // Woken before the deadline (the timer's clock is not ours): wait for the rest.
        d.expiryTimer->start(
            static_cast<int>(std::max<qint64>(1, d.deadline - d.monotonicClock())));
    });
}

CloudFollow::~CloudFollow() {
    impl_->client.setCloudFollowHooks({}, {});
    impl_->client.setCloudFollowContext({}, {});
}

// The last accepted target and fingerprint are kept on purpose: with the deadline pulled down to
// now, a repeat of the same target is found stale instead of being followed again.
void CloudFollow::expire() {
    Impl& d = *impl_;
    // An approval still unanswered must not overwrite the reason set below.
    ++d.generation;
    d.target = {};
    d.binding = {};
    d.reason = "cloud-target-unavailable";
    d.deadline = std::min(d.deadline, d.monotonicClock());
    d.expiryTimer->stop();
    d.client.setCloudFollowContext({}, {});
    emit statusChanged();
}

void CloudFollow::observe(const QJsonObject& target, const QJsonObject& binding) {
    Impl& d = *impl_;
    if (!d.supported()) {
        d.reason = "unsupported";
        return;
    }
    const qint64 wall = d.wallClock();
    const qint64 mono = d.monotonicClock();
    const Result<CloudFollowTarget> parsed = parseCloudFollowTarget(target, binding, wall);
    const QString fp = bindingFingerprint(binding);

    // The binding must be the present one, not merely the one the target was delivered under,
    // because the registration may have changed in between.
    if (!parsed.ok() || bindingFingerprint(d.bindingProvider()) != fp || wall < d.lastContact) {
        expire();
        d.reason = parsed.ok() ? QString("registration-changed") : parsed.error().code;
        return;
    }

    // Within one registration a different target must be strictly newer: with issuedAt 500
    // accepted, 500 and 499 are refused and 501 passes. A new fingerprint starts without this
    // comparison.
    const bool same = fp == d.lastAcceptedFingerprint && target == d.lastAcceptedTarget;
    if (fp == d.lastAcceptedFingerprint && !same && !d.lastAcceptedTarget.isEmpty() &&
        !(target.value("issuedAt").toDouble() >
          d.lastAcceptedTarget.value("issuedAt").toDouble())) {
        expire();
        d.reason = "stale-cloud-follow-target";
        return;
    }

    // A target expiring 40,000 ms from now lives that long; one expiring in 300,000 ms is cut to
    // 120,000. At monotonic time 1,000,000 the first gets the deadline 1,040,000. A repeat keeps
    // its old deadline, so redelivery never prolongs a target.
    const qint64 life =
        std::min(static_cast<qint64>(target.value("expiresAt").toDouble()) - wall, kMaximumLifeMs);
    const qint64 newDeadline = same ? d.deadline : mono + life;
    if (mono >= newDeadline) {
        expire();
        d.reason = "stale-cloud-follow-target";
        return;
    }

    // All of this is stored before the client is called, because the client's hook compares
    // against these fields.
    d.target = target;
    d.binding = binding;
    d.deadline = newDeadline;
    d.lastContact = wall;
    d.lastAcceptedTarget = target;
    d.lastAcceptedFingerprint = fp;
    const quint64 generation = ++d.generation;
    d.reason = "";
    d.expiryTimer->start(static_cast<int>(newDeadline - mono));

    d.client.setCloudFollowContext(target, binding);
    d.client.approveCloudFollow(
        target, binding, guardedCompletion(this, [this, generation](Result<QJsonObject> result) {
            // If this approval belongs to generation 4 and another target has since made it 5, its
            // error is dropped. Success needs no action, as the reason is already empty.
            if (result.ok() || impl_->generation != generation) return;
            impl_->reason = result.error().code;
            emit statusChanged();
        }));
    emit statusChanged();
}

// Computed from the client's status at each call. For an active target the installed version is
// looked at first, then the operation's phase may override the result.
CloudFollowStatus CloudFollow::status() const {
    const Impl& d = *impl_;
    const QJsonObject client = d.client.status();
    const QJsonObject installed = client.value("installed").toObject();
    const QJsonObject operation = client.value("operation").toObject();

    const QString mode = !d.supported()      ? QString("unsupported")
                         : d.policyInForce() ? QString("automatic")
                                             : QString("standalone");
    QString phase = "waiting";
    QString reason = d.reason;
    const bool active = d.isActive();
    if (active) {
        const QJsonValue version = d.target.value("version");
        // Having the version is not enough for "current": the build must be healthy and its
        // channel known and equal to the target's. The first condition that fails gives the
        // reason.
        if (installed.value("version") == version) {
            const bool healthy = client.value("installedHealthy").toBool();
            const QString channel = client.value("installedChannel").toString();
            const bool matching = !channel.isEmpty() && channel == d.target.value("channel");
            phase = healthy && matching ? "current" : "waiting";
            reason = !healthy            ? QString("health-pending")
                     : channel.isEmpty() ? QString("installed-channel-unverified")
                     : !matching         ? QString("channel-mismatch")
                                         : QString();
        } else if (operation.value("actor") == "cloud-follow-policy" &&
                   operation.value("target").toObject().value("version") == version) {
            phase = phaseOfOperation(operation.value("phase").toString());
            // A repeated approval while the directed work runs answers "busy" or "not yet";
            // neither means the update failed.
            if (phase == "downloading" && (reason == "update-busy" || reason == "check-failed"))
                reason = "";
        }
        // Applies whoever started the operation and whatever its version, so a local one that is
        // "applying" shows as "installing" here.
        const QString operationPhase = operation.value("phase").toString();
        if (operationPhase == "recovery-required") {
            phase = "recovery-required";
            reason = "recovery-required";
        } else if (operationPhase == "failed" || operationPhase == "rolled-back") {
            phase = "failed";
            // A more specific reason, such as an approval error, is kept.
            if (reason.isEmpty() || reason == "health-pending") reason = "update-failed";
        } else if (operationPhase == "quiescing" || operationPhase == "backing-up" ||
                   operationPhase == "applying") {
            phase = "installing";
            reason = "";
        } else if (operationPhase == "restarting" || operationPhase == "health-check") {
            phase = "restarting";
            reason = "";
        }
    }
    // Covers a target that lapsed while the expiry timer had yet to clear it.
    if (!active && reason.isEmpty()) reason = "stale-cloud-follow-target";

    CloudFollowStatus status{{"mode", mode},
                             {"currentVersion", installed.value("version")},
                             {"phase", phase},
                             {"reason", reason},
                             {"lastContact", static_cast<double>(d.lastContact)}};
    if (!d.target.isEmpty()) status.insert("desiredVersion", d.target.value("version"));
    return status;
}

}  // namespace orv::updates
