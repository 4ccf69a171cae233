/*
 * Polls the repository's printers in rounds, with at most two polls in flight, or one under
 * pressure. A round pages printer ids into a queue; pump takes ids from it and launches polls
 * through the adapter; finish receives each result, has record store and announce it, and
 * schedules the next pump. A round closes when paging is done and neither queued nor running polls
 * remain. Nothing here is locked, so calls and completions must share one thread. Stopping clears
 * the queue and cancels the running polls, whose late results are not recorded.
 */
#include "monitoring/monitor.h"

#include <algorithm>
#include <map>

#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QScopeGuard>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include "core/credential_store.h"
#include "core/guarded_completion.h"
#include "monitoring/alert_evaluation.h"
#include "monitoring/polling_adapter.h"
#include "monitoring/readings/failure_snapshot.h"
#include "storage/repository.h"

namespace orv {
namespace {

constexpr int kDefaultInterval = 1800000;
constexpr int kMinimumInterval = 10;
constexpr qsizetype kQueueLimit = 50;
constexpr int kPageSize = 50;
constexpr int kPumpIterations = 50;
constexpr int kBusyRetryMs = 100;
constexpr int kDefaultLowTonerPercent = 20;

// One running poll. The generation tells it apart from a later poll of the same printer, and a
// cancelled poll stays listed until its completion arrives.
struct Flight {
    qint64 generation = 0;
    bool cancelled = false;
};

bool isBusy(const Result<QJsonObject>& result) {
    return !result.ok() && result.error().code == QLatin1String("busy");
}

// The SNMP credentials under the reference; the bytes are parsed in place so no copy of the
// secret outlives the wiped buffer.
Result<QJsonObject> readCredentials(const CredentialStore& store, const QString& reference) {
    static const Error unavailable{"credentials-unavailable", "Printer credentials unavailable"};
    const Result<SecureBytes> secret = store.read(reference);
    if (!secret.ok()) return unavailable;
    // fromRawData only points at the secret's bytes, so secret has to stay alive until parsing is
    // over.
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromRawData(
        secret.value().data(), static_cast<qsizetype>(secret.value().size())));
    if (!document.isObject()) return unavailable;
    return document.object();
}

}  // namespace

struct Monitor::Impl {
    Monitor* owner;
    Repository& repository;
    const CredentialStore& credentials;
    PollingAdapter& adapter;
    PrinterPredicate canMonitor;
    ForwardingProvider forwardingProvider;
    ProfileResolver profileResolver;
    QTimer roundTimer;
    QList<QString> queue;
    // Holds the same ids as queue for quick duplicate checks; the two must always change together.
    QSet<QString> queued;
    std::map<QString, Flight> inFlight;
    bool running = false;
    bool roundOpen = false;
    bool pagingDone = false;
    // Asks for one more full round after the open one. It is a flag, so several requests during a
    // round lead to a single extra round.
    bool anotherRound = false;
    bool pressure = false;
    bool pumpScheduled = false;
    qint64 rowCursor = 0;
    qint64 generation = 0;
    qint32 rounds = 0;
    qint32 delayedRounds = 0;
    // Points to a local of record while its signals are emitted and is null at other times.
    const RecordedReading* recording = nullptr;

    Impl(Monitor* owner, Repository& repository, const CredentialStore& credentials,
         PollingAdapter& adapter, PrinterPredicate canMonitor)
        : owner(owner),
          repository(repository),
          credentials(credentials),
          adapter(adapter),
          canMonitor(std::move(canMonitor)) {}

    int limit() const { return pressure ? 1 : 2; }
    bool allowed(const QString& id) const { return !canMonitor || canMonitor(id); }

    void enqueue(const QString& id) {
        if (queued.contains(id)) return;
        // An id that finds the queue full is dropped, and the extra round picks its printer up
        // again.
        if (queue.size() >= kQueueLimit) {
            anotherRound = true;
            return;
        }
        queue.append(id);
        queued.insert(id);
    }

    void openRound() {
        roundOpen = true;
        pagingDone = false;
        ++rounds;
        rowCursor = 0;
        schedulePump();
    }

    // Any number of calls before the pump runs collapse into one. The queued call makes pump start
    // from the event loop rather than inside the caller, and Qt drops it if the owner is destroyed
    // first.
    void schedulePump() {
        if (!running || pumpScheduled) return;
        pumpScheduled = true;
        QMetaObject::invokeMethod(
            owner,
            [this] {
                pumpScheduled = false;
                pump();
            },
            Qt::QueuedConnection);
    }

    // Whether another pump could launch something now. Ids whose earlier poll is still in flight
    // only wait for that poll's result, whose finish pumps again.
    bool launchableWork() const {
        const bool anyLaunchable =
            std::any_of(queue.cbegin(), queue.cend(),
                        [this](const QString& id) { return !inFlight.contains(id); });
        return anyLaunchable || (queue.isEmpty() && roundOpen && !pagingDone);
    }

    // False when the page could not be read: the round stops paging.
    bool readPage() {
        const Result<QJsonArray> page = repository.printers(rowCursor, kPageSize);
        if (!page.ok()) {
            pagingDone = true;
            emit owner->storageError(page.error().code);
            return false;
        }
        // A page shorter than 50 rows is the last. With exactly 50 printers, a second, empty page
        // ends the paging.
        pagingDone = page.value().size() < kPageSize;
        for (const QJsonValue& entry : page.value()) {
            const QJsonObject printer = entry.toObject();
            rowCursor = printer.value("rowId").toInteger(0);
            const QString id = printer.value("id").toString();
            // A printer being polled at this moment is skipped, as its running poll already serves
            // this round.
            if (!inFlight.contains(id)) enqueue(id);
        }
        return true;
    }

    void pump() {
        if (!running) return;
        // The iteration bound lets the event loop run between batches when many ids are skipped
        // without a launch; the check at the end schedules the rest.
        for (int iteration = 0; iteration < kPumpIterations && std::ssize(inFlight) < limit();
             ++iteration) {
            // The next page is read only once the queue is empty, so a page of 50 fits the queue
            // limit.
            if (queue.isEmpty() && roundOpen && !pagingDone && !readPage()) break;
            if (queue.isEmpty()) break;
            const QString id = queue.takeFirst();
            queued.remove(id);
            // Happens after repoll, which queues an id whose cancelled poll has not finished. The
            // id goes to the back, and pumping stops for now instead of cycling through the same
            // ids.
            if (inFlight.contains(id)) {
                enqueue(id);
                break;
            }
            if (!allowed(id)) continue;
            const Result<QJsonObject> config = repository.printer(id);
            // A printer that cannot be read or no longer exists is passed over without a signal.
            if (config.ok() && !config.value().isEmpty()) launch(id, config.value());
        }
        // Closing needs all four conditions: a poll still in flight may put its id back in the
        // queue when it ends as busy.
        if (roundOpen && queue.isEmpty() && inFlight.empty() && pagingDone) {
            roundOpen = false;
            if (anotherRound) {
                anotherRound = false;
                if (running) openRound();
            }
        } else if (std::ssize(inFlight) < limit() && launchableWork()) {
            schedulePump();
        }
    }

    void launch(const QString& id, const QJsonObject& config) {
        const qint64 launched = ++generation;
        // The flight is entered before anything can fail, because finish ignores a completion that
        // has no entry here.
        inFlight.try_emplace(id, Flight{launched, false});
        const std::function<void(Result<QJsonObject>)> completion =
            guardedCompletion(owner, [this, id, launched](Result<QJsonObject> result) {
                finish(id, launched, std::move(result));
            });
        const Result<QString> reference = repository.credentialReference(id);
        // Failures before the poll go through the same completion as poll results, so they free
        // the slot and are stored as a failure snapshot too.
        if (!reference.ok()) return completion(reference.error());
        const Result<QJsonObject> snmpCredentials = readCredentials(credentials, reference.value());
        if (!snmpCredentials.ok()) return completion(snmpCredentials.error());
        QJsonObject pollConfig = config;
        if (profileResolver) {
            // The resolver's output is used for this poll only; record reads the stored
            // configuration again.
            Result<QJsonObject> resolved = profileResolver(config);
            if (!resolved.ok()) return completion(resolved.error());
            pollConfig = std::move(resolved).value();
        }
        adapter.request(pollConfig, snmpCredentials.value(), std::move(completion));
    }

    void finish(const QString& id, qint64 launched, Result<QJsonObject> result) {
        const auto entry = inFlight.find(id);
        // Drops a completion that comes twice or belongs to an earlier poll: if poll 7 was
        // replaced by poll 8, a late answer for 7 must not end 8.
        if (entry == inFlight.end() || entry->second.generation != launched) return;
        const bool cancelled = entry->second.cancelled;
        inFlight.erase(entry);
        // A busy answer says nothing about the printer, so it is not recorded. The id is queued
        // again at once, and the delayed pump retries it after 100 ms unless another pump gets
        // there first.
        if (isBusy(result)) {
            if (!running) return;
            if (!cancelled && allowed(id)) {
                enqueue(id);
                QTimer::singleShot(kBusyRetryMs, owner, [this] { schedulePump(); });
                return;
            }
        } else if (running && !cancelled && allowed(id)) {
            record(id, std::move(result));
        }
        schedulePump();
    }

    // Any error but "busy" is stored as the failure snapshot. A printer removed meanwhile
    // records nothing.
    void record(const QString& id, Result<QJsonObject> result) {
        const Result<QJsonObject> config = repository.printer(id);
        if (!config.ok() || config.value().isEmpty()) return;
        const QJsonObject snapshot = result.ok() ? std::move(result).value() : failureSnapshot(id);
        // A snapshot that names another printer would be stored under the wrong id, so it is
        // reported and dropped.
        if (snapshot.value("printerId") != QJsonValue(id)) {
            emit owner->storageError(QStringLiteral("invalid-snapshot"));
            return;
        }
        const QJsonObject forwarding = forwardingProvider ? forwardingProvider(id) : QJsonObject();
        const Result<QJsonObject> recorded = repository.recordSnapshot(snapshot, forwarding);
        if (!recorded.ok()) {
            emit owner->storageError(recorded.error().code);
            return;
        }
        RecordedReading reading{id,           recorded.value(),        config.value(),
                                std::nullopt, kDefaultLowTonerPercent, {}};
        // Alerts are evaluated before the signals so that listeners calling recording() find them
        // filled in. The reading is a local, so a listener must copy what it wants to keep.
        updateAlerts(reading, snapshot);
        recording = &reading;
        // Clears the pointer however this scope is left, before the reading it points to is
        // destroyed.
        const auto done = qScopeGuard([this] { recording = nullptr; });
        emit owner->snapshotRecorded(reading.latest);
        emit owner->printerChanged(id);
    }

    // Alert bookkeeping is advisory: a failed read or write skips it without a signal. The
    // printer's name comes from the row read at the start of this same step.
    void updateAlerts(RecordedReading& reading, const QJsonObject& snapshot) {
        const Result<QJsonArray> previous = repository.alertState(reading.printerId);
        const Result<QJsonObject> settings = repository.settings();
        // Settings are kept in the reading even when the alert state could not be read; its alerts
        // then stay empty.
        if (settings.ok()) reading.settings = settings.value();
        if (!previous.ok() || !settings.ok()) return;
        reading.lowTonerPercent =
            settings.value().value("lowTonerPercent").toInt(kDefaultLowTonerPercent);
        reading.alerts = evaluateAlerts(previous.value(), snapshot, reading.lowTonerPercent);
        // The new keys are stored before any message is raised, so a failed write raises none.
        // With notifications off the keys are still stored.
        if (!repository.setAlertState(reading.printerId, reading.alerts.value("keys").toArray())
                 .ok()) {
            return;
        }
        const QJsonArray fresh = reading.alerts.value("fresh").toArray();
        if (!settings.value().value("notifications").toBool(true) || fresh.isEmpty()) return;
        QStringList messages;
        for (const QJsonValue& message : fresh) messages.append(message.toString());
        emit owner->alertsRaised(reading.config.value("name").toString(), messages.join('\n'));
    }

    void cancelFlight(const QString& id, Flight& flight) {
        // The flag is set first, so a completion that arrives during the cancel call already
        // counts as cancelled.
        flight.cancelled = true;
        adapter.cancel(id);
    }
};

// Only prepares the round timer; no polling happens until start is called.
Monitor::Monitor(Repository& repository, const CredentialStore& credentials,
                 PollingAdapter& adapter, PrinterPredicate canMonitor, QObject* parent)
    : QObject(parent),
      impl_(std::make_unique<Impl>(this, repository, credentials, adapter, std::move(canMonitor))) {
    impl_->roundTimer.setInterval(kDefaultInterval);
    connect(&impl_->roundTimer, &QTimer::timeout, this, &Monitor::roundTick);
}

Monitor::~Monitor() { stop(); }

// Opens the first round at once instead of waiting for a full interval. A second call while
// running changes nothing.
void Monitor::start() {
    Impl& d = *impl_;
    if (d.running) return;
    d.running = true;
    d.roundTimer.start();
    if (!d.roundOpen) d.openRound();
}

void Monitor::stop() {
    Impl& d = *impl_;
    // Cleared before the flights are cancelled, so a completion arriving meanwhile neither records
    // nor pumps.
    d.running = false;
    d.roundTimer.stop();
    d.queue.clear();
    d.queued.clear();
    d.anotherRound = false;
    d.roundOpen = false;
    // Entries stay in the map until their completions come, so after a quick restart they still
    // take up slots.
    for (auto& [id, flight] : d.inFlight) d.cancelFlight(id, flight);
}

// An empty id asks for all printers and joins a round already open. A printer that is queued or
// being polled is not queued twice.
void Monitor::refresh(const QString& printerId) {
    Impl& d = *impl_;
    if (!d.running) return;
    if (printerId.isEmpty()) {
        if (!d.roundOpen) d.openRound();
        return;
    }
    if (d.inFlight.contains(printerId) || d.queued.contains(printerId)) return;
    if (!d.roundOpen) {
        // A round of one printer: it pages nothing and ends with that poll.
        d.roundOpen = true;
        d.pagingDone = true;
    }
    d.enqueue(printerId);
    d.schedulePump();
}

// Unlike refresh, this replaces a running poll, for which the old result is no longer wanted. The
// new poll has to wait until the cancelled one reports back, since a printer has one flight at a
// time.
void Monitor::repoll(const QString& printerId) {
    Impl& d = *impl_;
    const auto entry = d.inFlight.find(printerId);
    if (entry == d.inFlight.end()) return refresh(printerId);
    d.cancelFlight(printerId, entry->second);
    d.enqueue(printerId);
    d.schedulePump();
}

void Monitor::setInterval(int milliseconds) {
    // The lower bound of 10 ms keeps a zero or negative value from making the timer fire
    // continuously.
    impl_->roundTimer.setInterval(std::max(milliseconds, kMinimumInterval));
}

int Monitor::interval() const { return impl_->roundTimer.interval(); }

// Lowering the limit does not cancel a running second poll; it only holds back launches until the
// count falls below the limit. The adapter is given the same limit.
void Monitor::setPressure(bool pressure) {
    impl_->pressure = pressure;
    impl_->adapter.setCapacity(pressure ? 1 : 2);
    impl_->schedulePump();
}

void Monitor::setForwardingProvider(ForwardingProvider provider) {
    impl_->forwardingProvider = std::move(provider);
}

void Monitor::setProfileResolver(ProfileResolver resolver) {
    impl_->profileResolver = std::move(resolver);
}

QJsonObject Monitor::stats() const {
    const Impl& d = *impl_;
    return {{"active", qint64(d.inFlight.size())},
            {"queued", qint64(d.queue.size())},
            {"rounds", d.rounds},
            {"delayedRounds", d.delayedRounds},
            {"pressure", d.pressure}};
}

const RecordedReading* Monitor::recording() const { return impl_->recording; }

void Monitor::roundTick() {
    Impl& d = *impl_;
    if (!d.running) return;
    // A tick during an open round does not start a second one in parallel; it asks for a follow-up
    // round and counts the delay.
    if (d.roundOpen) {
        d.anotherRound = true;
        ++d.delayedRounds;
        return;
    }
    d.openRound();
}

}  // namespace orv
