/*
 * Walks a range of IPv4 addresses over SNMP and lists the hosts that answer like printers. A timer
 * drives pump, which takes a waiting probe or the next address, records it as in flight and hands
 * one request to the adapter. complete receives the answer and either lists the host, queues the
 * probe for a further stage, or lets failStage pick the next stage or stored access. A host leaves
 * through finishHost, which also ends the run after the last one. start and cancel both raise the
 * generation, so answers to an earlier run are dropped.
 */
#include "monitoring/discovery/discovery.h"

#include <deque>
#include <map>
#include <optional>

#include <QHostAddress>
#include <QJsonValue>
#include <QTimer>
#include <QUuid>

#include "core/guarded_completion.h"
#include "core/headers/guard.h"
#include "core/secure_bytes.h"
#include "monitoring/catalog/bundled_profiles.h"
#include "monitoring/catalog/profile_match.h"
#include "monitoring/discovery/discovery_subnet.h"
#include "monitoring/polling_adapter.h"
#include "monitoring/snmp/standard_oids.h"

namespace orv {

namespace {

constexpr int kMaxInFlight = 2;
constexpr int kMaxAccessEntries = 4;
// Finished probes free a slot, but slots are refilled on the pump's tick. With two slots and 100
// ms, a run sends at most about 20 requests a second, so a /24 with 254 hosts needs roughly 13
// seconds or more.
constexpr int kPumpIntervalMs = 100;
constexpr qsizetype kMaxModelLength = 500;
constexpr qsizetype kMaxCommunityLength = 255;

// The progress of one host. It moves between the queue and inFlight and is in one of them until
// its host is finished.
struct Probe {
    QString host;
    QString model;
    // 0 asks for the system description, 1 and 2 look for printer-specific columns. Stage 2 is
    // reached only when stage 1 fails.
    int stage = 0;
    // Index into the host's stored access entries; each new attempt starts again at stage 0.
    int attempt = 0;
};

const QString& stageOid(int stage) {
    if (stage == 0) return mib::sysDescr;
    return stage == 1 ? mib::prtGeneralPrinterName : mib::hrPrinterStatus;
}

// Control characters are removed, not replaced by blanks, so "AB\r\nCD" becomes "ABCD". A value
// that is missing or no string gives an empty text, which the caller treats as a failed stage.
QString cleanDescription(const QJsonValue& value) {
    QString text = value.isString() ? value.toString() : QString();
    text.removeIf([](QChar c) { return c.unicode() <= 0x1f; });
    return text.left(kMaxModelLength);
}

bool answersColumn(const QJsonObject& result, const QString& column) {
    const QString prefix = column + QLatin1Char('.');
    for (auto it = result.begin(); it != result.end(); ++it) {
        if (it.key().startsWith(prefix)) return true;
    }
    return false;
}

}  // namespace

struct Discovery::Impl {
    Impl(Discovery& owner, PollingAdapter& adapter) : owner(owner), adapter(adapter) {}

    Discovery& owner;
    PollingAdapter& adapter;
    QTimer pumpTimer;
    // Held only while a scan runs; cleared by the last finished host or by cancel.
    SecureBytes community;
    StoredAccessLookup lookup;
    ProfileMatcher matcher;
    // Loaded on the first match without a set matcher, then kept for later scans.
    std::optional<QJsonObject> shippedCatalog;
    bool running = false;
    std::uint32_t nextAddress = 0;
    // Addresses not yet started. During a scan, checked + remaining + queued + in flight equals
    // total whenever control is back in the event loop.
    int remaining = 0;
    int total = 0;
    int checked = 0;
    // Tells runs apart: a result carrying an older number is ignored.
    quint64 generation = 0;
    quint64 requestCounter = 0;
    QString requestPrefix;
    QJsonArray printers;
    // Probes waiting for another request. As they go before new addresses, queue and inFlight
    // together hold at most two probes.
    std::deque<Probe> queue;
    std::map<QString, Probe> inFlight;

    void pump();
    void complete(const QString& requestId, quint64 resultGeneration,
                  const Result<QJsonObject>& result);
    void failStage(Probe probe);
    void finishHost();
    void releaseCommunity() { community.clear(); }
    // The stored access of a host; an error when the lookup failed, nothing when none is set.
    std::optional<Result<QJsonArray>> storedAccess(const QString& host) const;
    Result<QJsonObject> matchProfile(const QString& model);
    QJsonObject state() const;
};

std::optional<Result<QJsonArray>> Discovery::Impl::storedAccess(const QString& host) const {
    if (!lookup) return std::nullopt;
    return guardWith(Error{QStringLiteral("access-unavailable"),
                           QStringLiteral("Stored printer access unavailable")},
                     [&] { return unwrap(lookup(host)); });
}

Result<QJsonObject> Discovery::Impl::matchProfile(const QString& model) {
    const QJsonObject query{{"model", model}};
    if (matcher) {
        return guardWith(Error{QStringLiteral("invalid-profile"),
                               QStringLiteral("No compatible printer profile")},
                         [&] { return unwrap(matcher(query)); });
    }
    if (!shippedCatalog) shippedCatalog = loadBundledProfiles();
    return matchPrinterProfile(*shippedCatalog, query);
}

void Discovery::Impl::pump() {
    while (running && static_cast<int>(inFlight.size()) < kMaxInFlight &&
           (remaining > 0 || !queue.empty())) {
        Probe probe;
        if (!queue.empty()) {
            probe = std::move(queue.front());
            queue.pop_front();
        } else {
            probe.host = QHostAddress(nextAddress).toString();
            ++nextAddress;
            --remaining;
        }
        const QString requestId = requestPrefix + QString::number(++requestCounter);
        const QString host = probe.host;
        const int stage = probe.stage;
        const int attempt = probe.attempt;
        // Must come before the request and before the direct complete call below, because complete
        // ignores ids it can't find here. The probe is moved, hence the copies above.
        inFlight.emplace(requestId, std::move(probe));

        QJsonObject config{{"id", requestId},
                           {"name", QStringLiteral("Discovery")},
                           {"host", host},
                           {"port", 161},
                           {"version", QStringLiteral("2c")},
                           {"queryOids", QJsonArray{stageOid(stage)}},
                           {"queryNext", stage != 0},
                           {"requestTimeoutMs", 1000},
                           {"requestRetries", 1}};
        QJsonObject credentials;
        bool storedEntry = false;
        if (const auto access = storedAccess(host)) {
            if (!access->ok()) {
                // Goes through complete so the host is still counted as checked. This may end the
                // run, which the loop condition then notices.
                complete(requestId, generation,
                         Error{QStringLiteral("access-unavailable"),
                               QStringLiteral("Stored printer access unavailable")});
                continue;
            }
            const QJsonArray& entries = access->value();
            if (attempt < entries.size()) {
                storedEntry = true;
                const QJsonObject entry = entries.at(attempt).toObject();
                credentials = entry.value(QStringLiteral("credentials")).toObject();
                config.insert(QStringLiteral("port"), entry.value(QStringLiteral("port")));
                config.insert(QStringLiteral("version"),
                              credentials.value(QStringLiteral("version")));
            }
        }
        // The typed community serves hosts without a stored entry at this attempt. A host with
        // stored entries is tried with those instead.
        if (!storedEntry) {
            credentials = {
                {"version", QStringLiteral("2c")},
                {"community",
                 QString::fromUtf8(community.data(), static_cast<qsizetype>(community.size()))}};
        }

        // Results are handled from the event loop only, also a "busy" answered inside request.
        const quint64 requestGeneration = generation;
        adapter.request(config, credentials,
                        guardedCompletion(&owner, [this, requestId, requestGeneration](
                                                      const Result<QJsonObject>& result) {
                            complete(requestId, requestGeneration, result);
                        }));
    }
}

void Discovery::Impl::complete(const QString& requestId, quint64 resultGeneration,
                               const Result<QJsonObject>& result) {
    // Covers answers arriving after cancel or after a new start; the id check below drops a second
    // answer to the same request.
    if (resultGeneration != generation || !running) return;
    const auto found = inFlight.find(requestId);
    if (found == inFlight.end()) return;
    Probe probe = std::move(found->second);
    // Erased before any outcome is handled, since finishHost needs inFlight empty to recognise the
    // end of the scan.
    inFlight.erase(found);

    if (!result.ok()) {
        // The request was not carried out, so the same stage and attempt wait for a later tick and
        // the host isn't counted.
        if (result.error().code == QLatin1String("busy")) {
            queue.push_back(std::move(probe));
            return;
        }
        failStage(std::move(probe));
        return;
    }

    const QJsonObject& answer = result.value();
    if (probe.stage == 0) {
        const QString model = cleanDescription(answer.value(mib::sysDescr));
        if (model.isEmpty()) {
            failStage(std::move(probe));
            return;
        }
        probe.model = model;
        const Result<QJsonObject> profile = matchProfile(model);
        // A description matching a specific profile is proof enough. With no match or the generic
        // reader, the device could be anything that speaks SNMP, so a printer column must confirm
        // it.
        if (!profile.ok() || profile.value().value(QStringLiteral("readerId")).toString() ==
                                 QLatin1String("generic")) {
            probe.stage = 1;
            queue.push_back(std::move(probe));
            return;
        }
    } else if (!answersColumn(answer, stageOid(probe.stage))) {
        failStage(std::move(probe));
        return;
    }
    // The model is the stage 0 description, also when a later stage confirmed the printer.
    printers.append(QJsonObject{{"host", probe.host}, {"model", probe.model}});
    finishHost();
}

// Stage 1 falls back to stage 2 with the same access; a failure at stage 0 or 2 moves on to the
// next stored entry. With six entries only attempts 0 to 3 run, because 3 + 1 < 4 is false, and
// the host is then finished without being listed.
void Discovery::Impl::failStage(Probe probe) {
    if (probe.stage == 1) {
        probe.stage = 2;
        queue.push_back(std::move(probe));
        return;
    }
    if (const auto access = storedAccess(probe.host); access && access->ok()) {
        const int entries = std::min(static_cast<int>(access->value().size()), kMaxAccessEntries);
        if (probe.attempt + 1 < entries) {
            ++probe.attempt;
            probe.stage = 0;
            probe.model.clear();
            queue.push_back(std::move(probe));
            return;
        }
    }
    finishHost();
}

void Discovery::Impl::finishHost() {
    ++checked;
    if (remaining == 0 && queue.empty() && inFlight.empty()) {
        running = false;
        pumpTimer.stop();
        releaseCommunity();
    }
}

QJsonObject Discovery::Impl::state() const {
    return {{"running", running},
            {"checked", checked},
            {"total", total},
            {"printers", printers},
            {"active", static_cast<int>(inFlight.size())},
            {"pending", static_cast<int>(queue.size())}};
}

Discovery::Discovery(PollingAdapter& adapter, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>(*this, adapter)) {
    impl_->pumpTimer.setInterval(kPumpIntervalMs);
    connect(&impl_->pumpTimer, &QTimer::timeout, this, &Discovery::pumpTick);
}

Discovery::~Discovery() { cancel(); }

void Discovery::setStoredAccessLookup(StoredAccessLookup lookup) {
    impl_->lookup = std::move(lookup);
}

void Discovery::setProfileMatcher(ProfileMatcher matcher) { impl_->matcher = std::move(matcher); }

Result<QJsonObject> Discovery::start(const QString& subnet, const QString& community) {
    Impl& d = *impl_;
    if (d.running) {
        return Error{QStringLiteral("busy"), QStringLiteral("Discovery is already running")};
    }
    // Everything is validated before any state changes, so a refused start leaves the previous
    // scan's results readable.
    const Result<DiscoverySubnet> range = parseDiscoverySubnet(subnet);
    if (!range.ok()) return range.error();
    if (community.isEmpty() || community.size() > kMaxCommunityLength) {
        return Error{QStringLiteral("invalid-input"), QStringLiteral("Enter a read community")};
    }

    d.nextAddress = range.value().first;
    d.remaining = d.total = range.value().total;
    d.checked = 0;
    d.printers = QJsonArray();
    d.queue.clear();
    QByteArray bytes = community.toUtf8();
    d.community = SecureBytes(bytes);
    wipeByteArray(bytes);
    ++d.generation;
    d.requestPrefix = QStringLiteral("discovery_") + QUuid::createUuid().toString(QUuid::Id128) +
                      QLatin1Char('_');

    // pump does nothing unless running is set. Calling it here sends the first probes without
    // waiting for a tick, so the returned state can already show two active.
    d.running = true;
    d.pumpTimer.start();
    d.pump();
    return d.state();
}

QJsonObject Discovery::state() const { return impl_->state(); }

void Discovery::pumpTick() { impl_->pump(); }

void Discovery::cancel() {
    Impl& d = *impl_;
    d.running = false;
    d.pumpTimer.stop();
    ++d.generation;
    // The map is emptied before the adapter is called, so a completion triggered by its cancel
    // finds no probe and the loop runs over a map nothing else changes. Counts and printers found
    // so far remain.
    std::map<QString, Probe> taken;
    taken.swap(d.inFlight);
    d.queue.clear();
    d.releaseCommunity();
    for (const auto& [requestId, probe] : taken) d.adapter.cancel(requestId);
}

}  // namespace orv
