/*
 * Runs one cloud contact at a time as a chain of asynchronous requests and sets up the timers that
 * lead to contacts. begin() takes the registration's lock and keeps the caller's completion,
 * checkIn() sends the first request, and finish() releases the lock and answers the caller. Steps
 * report failure by throwing, which runStep() passes to recordFailure(). The contact epoch, the
 * authority generation and the binding taken at check-in let a late reply notice that its contact
 * has ended or that the registration has changed.
 */
#include "cloud/sync/sync.h"

#include <QPointer>
#include <QRandomGenerator64>
#include <QUrl>

#include "cloud/client/cloud_transport.h"
#include "cloud/registration/registration_adapter.h"
#include "cloud/registration/registration_manager.h"
#include "cloud/sync/sync_impl.h"
#include "core/guarded_completion.h"
#include "core/secure_bytes.h"
#include "core/server_url.h"
#include "storage/cloud_store.h"

namespace orv {

namespace {

std::function<double()> randomOrDefault(std::function<double()> random) {
    if (random) return random;
    // Dropping 11 of the 64 bits leaves 53, the precision of a double; scaled by 2^-53 they give a
    // value from 0 up to but not including 1.
    return [] { return double(QRandomGenerator64::global()->generate() >> 11) * 0x1.0p-53; };
}

Error registrationChanged() {
    return Error{"registration-changed", "Cloud registration changed during contact"};
}

}  // namespace

Sync::Impl::Impl(Sync* sync, CloudStore& cloudStore, Repository& printers,
                 RegistrationPart& registrationPart, CloudTransport& cloudTransport, Clock now,
                 std::function<double()> randomSource)
    : owner(sync),
      cloud(cloudStore),
      repository(printers),
      registration(registrationPart),
      transport(cloudTransport),
      clock(std::move(now)),
      random(randomOrDefault(std::move(randomSource))) {}

Sync::Sync(CloudStore& cloud, Repository& repository, RegistrationManager& registration,
           CloudTransport& transport, Clock clock, std::function<double()> random, QObject* parent)
    : Sync(cloud, repository, std::make_unique<RegistrationAdapter>(registration), transport,
           std::move(clock), std::move(random), parent) {}

Sync::Sync(CloudStore& cloud, Repository& repository,
           std::unique_ptr<RegistrationPart> registration, CloudTransport& transport, Clock clock,
           std::function<double()> random, QObject* parent)
    : Sync(cloud, repository, *registration, transport, std::move(clock), std::move(random),
           parent) {
    // Moving the pointer does not move the adapter, so the reference that Impl already holds stays
    // valid.
    impl->ownedRegistration = std::move(registration);
}

Sync::Sync(CloudStore& cloud, Repository& repository, RegistrationPart& registration,
           CloudTransport& transport, Clock clock, std::function<double()> random, QObject* parent)
    : impl(std::make_unique<Impl>(this, cloud, repository, registration, transport,
                                  std::move(clock), std::move(random))) {
    setParent(parent);
    impl->syncTimer.setSingleShot(true);
    // A coarse timer may wake seconds early and miss the configuration check it was set for.
    impl->syncTimer.setTimerType(Qt::PreciseTimer);
    impl->updateStatusRetryTimer.setSingleShot(true);
    // Children by name, so that their intervals can be read from outside.
    impl->syncTimer.setParent(this);
    impl->syncTimer.setObjectName("syncTimer");
    impl->updateStatusRetryTimer.setParent(this);
    impl->updateStatusRetryTimer.setObjectName("updateStatusRetryTimer");
    // The timer is single-shot, so it has to be armed again after each planning step, even when
    // that step starts nothing.
    connect(&impl->syncTimer, &QTimer::timeout, this, [this] {
        planNextSync({});
        reschedule();
    });
    connect(&impl->updateStatusRetryTimer, &QTimer::timeout, this,
            [this] { reportUpdateStatus(false); });
    // The new generation makes a reply still in flight fail registrationUnchanged(), even if the
    // stored binding looks the same as before.
    connect(&registration, &RegistrationPart::authorityChanged, this, [this] {
        ++impl->authorityGeneration;
        impl->withdrawUpdateTarget();
    });
}

Sync::~Sync() {
    // No update hook runs while the sync goes.
    impl->updateTargetHandler = nullptr;
    impl->updateTargetResetHandler = nullptr;
    // Needs Impl intact: ending a running contact emits stateChanged and calls its completion.
    stop();
    // The timers are members of Impl but also children of this object. They must go before the
    // QObject base does, which would otherwise delete them as children.
    impl.reset();
}

void Sync::start() {
    impl->started = true;
    impl->nextConfigurationCheck = impl->now().addSecs(60);
    impl->upgradeScheduler();
    planNextSync({});
    reschedule();
}

void Sync::stop() {
    Impl& d = *impl;
    d.started = false;
    d.syncTimer.stop();
    d.updateStatusRetryTimer.stop();
    ++d.updateStatusGeneration;
    d.updateStatusInFlight = false;
    // Replies, retries and posted steps of the ended contact carry the old epoch and return
    // without effect, even if a new contact is running by then.
    ++d.contactEpoch;
    d.withdrawUpdateTarget();
    if (d.running) d.finish(Error{"cancelled", "Cloud sync stopped"});
}

void Sync::syncNow(Completion done) { impl->begin(std::move(done), false); }

bool Sync::isSyncing() const { return impl->running; }

QString Sync::lastError() const { return impl->lastError; }

void Sync::setSettingsHandler(SettingsHandler handler) {
    impl->settingsHandler = std::move(handler);
}

void Sync::setPrinterSupportHandler(PrinterSupportHandler handler) {
    impl->printerSupportHandler = std::move(handler);
}

void Sync::setUpdateTargetHandler(UpdateTargetHandler handler) {
    impl->updateTargetHandler = std::move(handler);
}

void Sync::setUpdateTargetResetHandler(std::function<void()> handler) {
    impl->updateTargetResetHandler = std::move(handler);
}

void Sync::setStorageBudget(std::int64_t bytes) { impl->storageBudget = bytes; }

QJsonObject Sync::Impl::state() const { return unwrap(cloud.state()); }

void Sync::Impl::save(const QJsonObject& state) { (void)unwrap(cloud.saveState(state)); }

void Sync::Impl::begin(Completion done, bool check) {
    const auto answer = [&done](Result<QJsonObject> result) {
        if (done) done(std::move(result));
    };
    checkClock();
    if (running) return answer(Error{"busy", "Cloud sync is running"});
    const Result<QJsonObject> read = cloud.state();
    if (!read.ok()) return answer(read.error());
    const QJsonObject& stored = read.value();
    // Being disabled blocks only ordinary contacts; configuration checks go on. A revoked status
    // or a required sign-in blocks both. The caller gets a successful "skipped" result, not an
    // error.
    if ((!check && !stored.value("enabled").toBool()) ||
        stored.value("status") == QJsonValue("revoked") ||
        stored.value("accessState") == QJsonValue("reauth-required")) {
        return answer(QJsonObject{{"skipped", true}});
    }
    // Taken last, so that the earlier returns have nothing to release. From here on the contact
    // must end through finish(), which gives the lock back.
    if (!registration.tryAcquire()) return answer(Error{"busy", "Cloud setup is running"});
    running = true;
    configurationCheck = check;
    // An ordinary contact fetches the configuration as well, so it also puts the next check off by
    // 60 seconds.
    nextConfigurationCheck = now().addSecs(60);
    if (!check) lastError.clear();
    ++contactEpoch;
    // The answer helper above refers to done and must not be used after this move.
    pendingCompletion = std::move(done);
    runStep([this] { checkIn(); });
}

void Sync::Impl::checkIn() {
    // The snapshot of the registration against which each later request and reply of this contact
    // is compared.
    contactBinding = binding();
    pendingUpdateTarget = {};
    pendingTargetBinding = {};
    uploadedBatches = 0;
    QJsonObject stored = state();
    // A check has its own time stamp, so lastAttempt tells only of ordinary contacts.
    stored[configurationCheck ? "lastConfigurationCheck" : "lastAttempt"] = utcText(now());
    save(stored);
    // A slot may delete the sync during the signal; no member may be touched until the guard has
    // been tested.
    const QPointer<Sync> guard(owner);
    emit owner->stateChanged();
    if (!guard) return;
    request(
        "/api/collectors/check", QJsonObject(),
        [this](const QJsonObject& answer) { owner->applyCheckIn(answer); }, QByteArray(), 0);
}

bool Sync::Impl::registrationUnchanged(const QJsonObject& stored, const QJsonObject& sentBinding,
                                       std::uint64_t sentAuthority) {
    // Both tests are needed: the generation catches a change that left the stored values equal,
    // the binding one that was stored without a signal. On false the contact has already been
    // finished, so callers just return.
    if (authorityGeneration == sentAuthority && binding(stored) == sentBinding) return true;
    withdrawUpdateTarget();
    finish(registrationChanged());
    return false;
}

void Sync::Impl::request(const QString& path, const QJsonObject& body,
                         std::function<void(QJsonObject)> onSuccess, const QByteArray& bytes,
                         int attempt) {
    request(state(), path, body, std::move(onSuccess), bytes, attempt);
}

void Sync::Impl::request(const QJsonObject& stored, const QString& path, const QJsonObject& body,
                         std::function<void(QJsonObject)> onSuccess, const QByteArray& bytes,
                         int attempt) {
    // The binding and the credentials are both taken from the state passed in, so the token
    // belongs to the registration that was compared.
    if (binding(stored) != contactBinding) {
        withdrawUpdateTarget();
        finish(registrationChanged());
        return;
    }
    QByteArray token = unwrap(registration.credentials(stored)).value("token").toString().toUtf8();
    if (token.isEmpty()) {
        throwError("credentials-unavailable", "Cloud credentials unavailable. Authenticate again.");
    }
    const QPointer<Sync> guard(owner);
    const std::uint64_t epoch = contactEpoch;
    const QJsonObject sentBinding = contactBinding;
    const std::uint64_t sentAuthority = authorityGeneration;
    Completion reply = [guard, epoch, sentBinding, sentAuthority, onSuccess, path, body, bytes,
                        attempt](Result<QJsonObject> result) {
        if (!guard) return;
        Impl& self = *guard->impl;
        // Drops a reply whose contact has ended; without the epoch it could act on a newer
        // contact.
        if (!self.running || self.contactEpoch != epoch) return;
        // Errors here go straight to finish() and not to recordFailure(), so they end the contact
        // without its back-off.
        try {
            if (!self.registrationUnchanged(self.state(), sentBinding, sentAuthority)) return;
        } catch (const Error& error) {
            self.withdrawUpdateTarget();
            self.finish(error);
            return;
        } catch (...) {
            self.withdrawUpdateTarget();
            self.finish(Error{"cloud-sync", "Cloud sync failed"});
            return;
        }
        // A "busy" answer repeats the same request after 100 ms. Attempts 0 to 199 are retried,
        // which makes at most 201 sends with about 20 seconds of pauses; "busy" on attempt 200
        // counts as a failure.
        if (!result.ok() && result.error().code == QLatin1String("busy") && attempt < 200) {
            QTimer::singleShot(100, guard.data(), [=] {
                if (!guard) return;
                Impl& again = *guard->impl;
                if (!again.running || again.contactEpoch != epoch) return;
                again.runStep([&] {
                    // State is read again because the registration may have changed during the
                    // pause.
                    const QJsonObject stored = again.state();
                    if (!again.registrationUnchanged(stored, sentBinding, sentAuthority)) return;
                    again.request(stored, path, body, onSuccess, bytes, attempt + 1);
                });
            });
            return;
        }
        self.runStep([&] {
            // Rethrown inside the step, so that a failed request and a throwing success handler
            // end in the same way.
            if (!result.ok()) throw result.error();
            onSuccess(result.value());
        });
    };
    const QUrl server(stored.value("serverUrl").toString(), QUrl::TolerantMode);
    // Empty bytes select the JSON request, so an empty payload cannot be sent through postBytes.
    if (bytes.isEmpty()) {
        transport.request(HttpMethod::Post, server, path, token, body, std::move(reply));
    } else {
        transport.postBytes(server, path, token, bytes, std::move(reply));
    }
    wipeByteArray(token);
}

void Sync::Impl::post(Step step) {
    // Taken when the step is queued and compared when it runs, so that a step cannot outlive its
    // contact.
    const std::uint64_t epoch = contactEpoch;
    guardedCompletion(owner, [sync = owner, epoch, step = std::move(step)] {
        Impl& self = *sync->impl;
        if (!self.running || self.contactEpoch != epoch) return;
        self.runStep(step);
    })();
}

// Keeps exceptions out of the event loop and the transport's callbacks, and turns each into the
// end of the contact.
void Sync::Impl::runStep(const Step& step) {
    try {
        step();
    } catch (const Error& error) {
        owner->recordFailure(error);
    } catch (...) {
        owner->recordFailure(Error{"cloud-sync", "Cloud sync failed"});
    }
}

void Sync::Impl::finish(Result<QJsonObject> result) {
    // A second call for the same contact does nothing, so the lock is released and the completion
    // called only once.
    if (!running) return;
    running = false;
    // A configuration check leaves lastError alone, so the outcome of the last ordinary contact
    // stays visible. The flag must be read before it is reset below.
    if (!configurationCheck) lastError = result.ok() ? QString() : result.error().message;
    configurationCheck = false;
    registration.release();
    // Moved out before the signal, because a slot may start a new contact, which stores its own
    // completion here, or delete the sync. The local copy is answered in either case.
    Completion done = std::exchange(pendingCompletion, nullptr);
    deliverUpdateTarget();
    const QPointer<Sync> guard(owner);
    emit owner->stateChanged();
    if (guard && result.ok()) owner->reportUpdateStatus(true);
    if (guard) owner->reschedule();
    if (done) done(std::move(result));
}

QJsonObject Sync::Impl::binding() const { return binding(state()); }

QJsonObject Sync::Impl::binding(const QJsonObject& stored) const {
    const QString installationId = unwrap(cloud.installationId());
    // The address is validated and encoded in one way before it is compared; an invalid one
    // throws.
    const QUrl server = unwrap(validateServerUrl(stored.value("serverUrl").toString(), false));
    QJsonObject made{{"installationId", installationId},
                     {"serverUrl", QString::fromUtf8(server.toEncoded(QUrl::FullyEncoded))}};
    for (const char* key : {"serverId", "collectorId", "keyId", "credentialRef"}) {
        // Inserting an undefined value into a QJsonObject adds no key, so a member absent on both
        // sides compares equal.
        made.insert(key, stored.value(key));
    }
    return made;
}

}  // namespace orv
