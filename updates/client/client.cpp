/*
 * Sets up the update client from its configuration and stored files, and keeps the records its
 * other operations work on. construct() takes the store's lock, loads and checks the saved state,
 * operation and trust, and sets ready only when all of them pass; otherwise errorCode tells why.
 * Waiting callers are held under tickets, and each is answered at most once. State and operation
 * are changed in memory and then saved, and a failed save clears ready. The status is put together
 * on demand from these fields and the catalogue of the channel in effect.
 */
#include "updates/client/client.h"

#include <QJsonArray>
#include <QRandomGenerator>

#include "core/clock.h"
#include "updates/client/client_impl.h"
#include "updates/metadata/operation_record.h"
#include "updates/metadata/operation_rules.h"
#include "updates/metadata/release_version.h"
#include "updates/reporting/reporter.h"

namespace orv::updates {

Error updateRequestFailed(const QString& code) { return {code, "Update request failed"}; }

// The parameter has been moved from once the member config is set, so store and trust read
// this->config. This needs config to be declared before both in the class.
Client::Impl::Impl(Client* owner, Config config, Transport& transport)
    : owner(owner),
      config(std::move(config)),
      transport(transport),
      store(this->config.stateDirectory),
      trust(this->config.trust) {}

quint32 Client::Impl::random() const {
    return config.random ? config.random() : QRandomGenerator::system()->generate();
}

// Numbers come from a rising counter, so a late answer to a finished ticket cannot reach a newer
// caller.
Client::Impl::Ticket Client::Impl::hold(ClientCompletion done) {
    const Ticket ticket = ++nextTicket;
    waiting.emplace(ticket, std::move(done));
    return ticket;
}

void Client::Impl::answer(Ticket ticket, Result<QJsonObject> result) {
    const auto found = waiting.find(ticket);
    // The ticket was already answered, here or by answerStopped, so a second answer is dropped.
    if (found == waiting.end()) return;
    ClientCompletion done = std::move(found->second);
    // Removed before the call, because the completion may itself hold or answer tickets and so
    // change the map.
    waiting.erase(found);
    if (done) done(std::move(result));
}

void Client::Impl::answerStopped() {
    std::map<Ticket, ClientCompletion> stopped;
    // Emptying the map first means that completions which add or answer tickets do not alter the
    // one being walked.
    stopped.swap(waiting);
    for (auto& [ticket, done] : stopped) {
        if (done) done(Error{"stopped", "Collector stopped"});
    }
}

CatalogState Client::Impl::channelState(const QString& channel) const {
    const QJsonObject member = state.value("channels").toObject().value(channel).toObject();
    // A channel not seen before, or a value that is no integer, gives 0. Negative numbers come
    // through, and construct refuses them for the configured channel.
    return {member.value("highestSequence").toInteger(0),
            member.value("lastAcceptedTimeMs").toInteger(0)};
}

// Each failed step sets errorCode and returns before ready is set, so the order of the checks
// decides which code is reported.
void Client::Impl::construct() {
    if (!config.clock) config.clock = currentUtcMs;
    checkTimer.setSingleShot(true);
    QObject::connect(&checkTimer, &QTimer::timeout, owner, [this] { owner->checkTick(); });

    // The lock comes before the reads, so that what is loaded belongs to this client. Only
    // "update-busy" keeps its code; other lock failures become "update-state".
    if (auto locked = store.lock(); !locked.ok()) {
        errorCode = locked.error().code == "update-busy" ? "update-busy" : "update-state";
        return;
    }
    auto readState = store.readState();
    auto readOperation = store.readOperation();
    if (!readState.ok() || !readOperation.ok()) {
        errorCode = "update-state";
        return;
    }
    state = readState.value();
    operation = readOperation.value();
    if (!isValidStoredOperation(operation) || !isValidApprovals(state.value("approvals"))) {
        errorCode = "update-state";
        return;
    }
    // Stored trust replaces the configured one only for the same origin and a generation that is
    // not lower: with 3 configured, a stored 3 or 4 is taken and 2 is refused.
    if (state.contains("trust")) {
        auto stored = readTrust(state.value("trust").toObject());
        if (!state.value("trust").isObject() || !stored.ok() ||
            stored.value().origin != config.trust.origin ||
            stored.value().generation < config.trust.generation) {
            errorCode = "verification-failed";
            return;
        }
        trust = stored.value();
    }
    // Writing the trust out and reading it back puts the configured one through the same checks as
    // a stored one.
    if (!readTrust(trustToJson(trust)).ok() ||
        (config.channel != "stable" && config.channel != "preview")) {
        errorCode = "verification-failed";
        return;
    }
    catalogState = channelState(config.channel);
    // An empty state is a first start and needs no channels; any other must have valid ones.
    if (!state.isEmpty() &&
        (!isValidChannelStates(state.value("channels")) || catalogState.highestSequence < 0 ||
         catalogState.lastAcceptedTimeMs < 0)) {
        errorCode = "update-state";
        return;
    }
    // Set before the repair below, because saveState clears it again if the write fails.
    ready = true;
    currentChannel = config.channel;

    const QString requestId = operation.value("requestId").toString();
    QJsonObject approvals = state.value("approvals").toObject();
    // State and operation are stored separately, so an operation may lack its approval entry; it
    // is rebuilt from the operation's core.
    if (!operation.isEmpty() && !approvals.contains(requestId)) {
        approvals.insert(requestId, operationCore(operation));
        state.insert("approvals", approvals);
        // A state that is no longer empty has its channels checked at the next start, so the
        // member is added along with the approval.
        if (!state.contains("channels")) state.insert("channels", QJsonObject{});
        pruneApprovals();
        saveState();
    }
}

// Drops approvals for releases no newer than the installed one. It changes only the state in
// memory; the caller saves it.
void Client::Impl::pruneApprovals() {
    const QJsonValue installedSequence = config.installed.value("sequence");
    // Without a numeric installed sequence nothing can be compared, so all approvals stay.
    if (!installedSequence.isDouble()) return;
    const double installed = installedSequence.toDouble();
    const QString keep = operation.value("requestId").toString();
    QJsonObject approvals = state.value("approvals").toObject();
    for (auto it = approvals.begin(); it != approvals.end();) {
        const QJsonValue sequence =
            it.value().toObject().value("target").toObject().value("sequence");
        // With 12 installed, approvals for 11 and 12 go and 13 stays. The current operation's
        // approval stays whatever its sequence, as does one without a numeric sequence.
        if (it.key() != keep && sequence.isDouble() && sequence.toDouble() <= installed) {
            it = approvals.erase(it);
        } else {
            ++it;
        }
    }
    // The loop worked on a copy, which has to be put back.
    state.insert("approvals", approvals);
}

bool Client::Impl::saveState() {
    if (store.writeState(state).ok()) return true;
    // Memory and disk may now differ, so the client stops being ready.
    ready = false;
    errorCode = "update-state";
    return false;
}

bool Client::Impl::saveOperation() {
    if (!store.writeOperation(operation).ok()) {
        ready = false;
        errorCode = "update-state";
        return false;
    }
    // Sent only after the write succeeded, so listeners do not hear of an operation that was not
    // stored. saveState sends no signal.
    emit owner->statusChanged();
    return true;
}

void Client::Impl::notifyStatus() {
    emit owner->statusChanged();
    // Reporting is best effort: its result changes nothing here.
    if (config.reporter) config.reporter->report(owner->status(), [](Result<QJsonObject>) {});
}

QString Client::Impl::effectiveChannel() const {
    // A cloud-follow target overrides the configured channel for as long as it is set.
    if (!contextTarget.isEmpty()) return contextTarget.value("channel").toString();
    return config.channel;
}

void Client::Impl::syncChannel() {
    const QString channel = effectiveChannel();
    if (channel == currentChannel) return;
    currentChannel = channel;
    // The catalogue and the cached list belong to the old channel; the sequence and time of the
    // new one come from the saved state.
    catalog = VerifiedCatalog{};
    availableCache.reset();
    catalogState = channelState(channel);
}

QJsonObject Client::Impl::availableReleases() const {
    const QString channel = effectiveChannel();
    // The cache is keyed by channel alone, so code that replaces the catalogue must also reset it,
    // as syncChannel does.
    if (availableCache && availableCache->first == channel)
        return {{"items", availableCache->second}};
    QJsonArray items;
    const QJsonArray withdrawn = catalog.payload.value("withdrawn").toArray();
    for (const QJsonValue& element : catalog.payload.value("releases").toArray()) {
        QJsonObject release = element.toObject();
        if (release.value("channel") != QJsonValue(channel) ||
            release.value("product") != config.installed.value("product") ||
            release.value("target") != config.installed.value("target") ||
            withdrawn.contains(release.value("id"))) {
            continue;
        }
        // An incompatible release stays in the list, marked not eligible and with its reason; only
        // those filtered out above are left out.
        const QString reason = incompatibilityReason(release, config.installed);
        release.insert("eligible", reason.isEmpty());
        release.insert("reason", reason);
        items.append(release);
    }
    availableCache.emplace(channel, items);
    return {{"items", items}};
}

Client::Client(Config config, Transport& transport, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>(this, std::move(config), transport)) {
    // Called once impl_ is set, not from Impl's own constructor, so that whatever reaches the
    // client through owner finds it.
    impl_->construct();
}

Client::~Client() {
    *impl_->alive = false;
    // The alive flag and the generation change before the cancel and the answers below, so code
    // run by those calls already sees both.
    ++impl_->generation;
    if (impl_->busy) impl_->transport.cancel();
    // Runs while impl_ still exists, since the completions may call back into the client.
    impl_->answerStopped();
}

UpdateStatus Client::status() const {
    const Impl& d = *impl_;
    QJsonObject progress{{"received", d.received}};
    const QJsonValue total = d.operation.value("release").toObject().value("size");
    // Without an operation whose release has a size, the member is left out instead of being
    // reported as zero.
    if (!total.isUndefined()) progress.insert("total", total);
    // Built anew on each call, though the release list may come from its cache. With no health
    // callback the installation is reported as not healthy, and canCancel also needs the client to
    // be ready.
    return {
        {"installed", d.config.installed},
        {"installedChannel", d.config.installedChannel},
        {"installedHealthy", d.config.installedHealthy ? d.config.installedHealthy() : false},
        {"available", d.availableReleases().value("items")},
        {"operation", operationCore(d.operation)},
        {"errorCode", d.errorCode},
        {"canCancel", d.ready && isCancellable(d.operation)},
        {"channel", d.effectiveChannel()},
        {"lastCheck", d.catalogState.lastAcceptedTimeMs},
        {"checking", d.busy},
        {"progress", progress},
        {"trustGeneration", d.trust.generation},
        {"reporting",
         d.config.reporter ? d.config.reporter->availability() : QStringLiteral("unavailable")},
    };
}

void Client::setCloudFollowHooks(
    std::function<bool(const QJsonObject&, const QJsonObject&)> binding,
    std::function<bool()> cloudPolicy) {
    // Both hooks are replaced together, so a caller who wants to change one must pass the other
    // again.
    impl_->bindingPredicate = std::move(binding);
    impl_->cloudPolicy = std::move(cloudPolicy);
}

}  // namespace orv::updates
