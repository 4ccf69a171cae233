/*
 * Sends queued email deliveries one at a time. Each run of the loop takes a test message or claims
 * a stored delivery, renders its image, builds the message, passes it to the SMTP client and
 * records the outcome, which schedules the next run. The current delivery is the shared state:
 * while it is set no other starts. Callbacks carry the run token they began with, and abort raises
 * the token so that late ones are ignored. A timer repeats the run for work that falls due later
 * and for retries.
 */
#include "email/dispatcher.h"

#include <QPointer>
#include <QTimer>

#include "core/guarded_completion.h"
#include "email/message.h"
#include "email/notification_card.h"
#include "email/settings_save.h"

namespace orv::email {
namespace {

const QString kStorageUnavailable = QStringLiteral("Local email storage is unavailable");
const QString kSettingsUnavailable = QStringLiteral("Local email settings are unavailable");
constexpr int kTickMs = 15000;
constexpr int kRenderWaitMs = 100;

}  // namespace

struct Dispatcher::Impl {
    Dispatcher* owner;
    Store& store;
    CredentialStore& credentials;
    Renderer& renderer;
    SmtpClient& smtp;
    Clock clock;
    AccessCheck accessCheck;
    QTimer timer;
    bool enabled = false;
    bool paused = false;
    bool storageFailed = false;
    // Raised by abort. A callback holding an older value belongs to an abandoned delivery and does
    // nothing.
    quint64 runToken = 0;
    std::optional<Delivery> current;
    bool currentIsTest = false;
    // The last phase the SMTP client reported for the current test. It is set back to 0 for each
    // test message.
    int testPhase = 0;
    QList<Delivery> testQueue;
    QString errorText;
    QString testState;
    // A completion that could not be recorded for a lock another program held: recorded first
    // at the next step, so the outcome is not lost.
    std::optional<std::pair<QString, SmtpResult>> unrecorded;

    Impl(Dispatcher* owner, Store& store, CredentialStore& credentials, Renderer& renderer,
         SmtpClient& smtp, Clock clock)
        : owner(owner),
          store(store),
          credentials(credentials),
          renderer(renderer),
          smtp(smtp),
          clock(std::move(clock)) {}

    // Without an access check no printer is refused.
    bool refused(const QString& printerId) const { return accessCheck && !accessCheck(printerId); }

    void failStorage(const QString& text) {
        // Nothing in this class clears the flag again, so run() stays idle for as long as the
        // object lives.
        storageFailed = true;
        errorText = text;
    }

    // A lock held by another program is waited out at the next step; anything else ends
    // delivery until restart.
    bool lockWait() const { return store.lastFailureWasLockWait(); }

    // True when nothing is left to record. On a lock the entry stays in place for the next run; on
    // another failure storageFailed is set, which the caller tells apart from a mere wait.
    bool recordPending() {
        if (!unrecorded) return true;
        const Result<bool> recorded =
            store.complete(unrecorded->first, unrecorded->second, clock());
        if (!recorded.ok()) {
            if (!lockWait()) failStorage(kStorageUnavailable);
            return false;
        }
        unrecorded.reset();
        return true;
    }

    void run() {
        if (!enabled || paused || storageFailed || current) return;
        if (renderer.isBusy()) {
            // Looks again shortly instead of waiting for the next tick. With the owner as context,
            // the call is dropped if the dispatcher is destroyed first.
            QTimer::singleShot(kRenderWaitMs, owner, [this] { run(); });
            return;
        }
        // Comes before the next claim, so a second outcome cannot overwrite the one still waiting.
        if (!recordPending()) {
            if (storageFailed) emit owner->changed();
            return;
        }
        const Result<Settings> settings = store.loadSettings();
        if (!settings.ok()) {
            // Nothing has been claimed yet, so returning is enough; the timer tries again within
            // 15 seconds.
            if (lockWait()) return;
            failStorage(kSettingsUnavailable);
            emit owner->changed();
            return;
        }
        // Test messages go ahead of stored deliveries.
        if (!testQueue.isEmpty()) {
            current = testQueue.takeFirst();
            currentIsTest = true;
            testPhase = 0;
        } else {
            currentIsTest = false;
            AccessCheck check = accessCheck;
            Result<std::optional<Delivery>> claimed = store.claimNext(clock(), check);
            if (!claimed.ok()) {
                if (lockWait()) return;
                failStorage(kStorageUnavailable);
                emit owner->changed();
                return;
            }
            // No delivery to send now; the timer will ask again.
            if (!claimed.value()) return;
            current = std::move(*claimed.value());
        }
        emit owner->changed();
        QPointer<Dispatcher> guard(owner);
        const quint64 token = runToken;
        // Remembers which settings this delivery started with, to be compared once rendering is
        // done.
        const std::int64_t generation = settings.value().generation;
        renderer.render(*current, [this, guard, token, generation](Result<QByteArray> png) {
            // The guard is tested first, because this object is gone once the dispatcher is
            // destroyed.
            if (!guard || token != runToken || !current) return;
            rendered(std::move(png), generation);
        });
    }

    void rendered(Result<QByteArray> png, std::int64_t generation) {
        if (!png.ok()) return complete({SmtpKind::Transient, "render"});
        // Rendering is asynchronous, so settings, pausing and access may have changed meanwhile.
        // They are read again, and a different generation ends this attempt as transient instead
        // of sending with mixed settings.
        const Result<Settings> settings = store.loadSettings();
        if (!settings.ok()) return complete({SmtpKind::Transient, "storage"});
        if (settings.value().generation != generation || !enabled || paused)
            return complete({SmtpKind::Transient, "configuration"});
        // A test message belongs to no real printer, so the access check does not apply to it.
        if (!currentIsTest && refused(current->printerId))
            return complete({SmtpKind::Transient, "configuration"});
        SecureBytes password;
        // An empty username means no login: the credential store is not asked and the password
        // stays empty.
        if (!settings.value().username.isEmpty()) {
            Result<SecureBytes> read = credentials.read(kPasswordCredential);
            if (!read.ok()) return complete({SmtpKind::Permanent, "authentication"});
            password = std::move(read).value();
        }
        const Result<QByteArray> message = buildMessage(*current, settings.value(), png.value());
        if (!message.ok()) {
            // The password is wiped here because it is not handed on to the client on this path.
            password.clear();
            return complete({SmtpKind::Permanent, "configuration"});
        }
        QPointer<Dispatcher> guard(owner);
        const quint64 token = runToken;
        smtp.send(
            settings.value(), std::move(password), *current, message.value(),
            [this, guard, token](Phase phase) -> Result<bool> {
                if (!guard || token != runToken || !current)
                    return Error{"cancelled", "Delivery cancelled"};
                // Access is checked again at each reported phase, so a permission withdrawn during
                // the send is answered with an error.
                if (!enabled || paused || (!currentIsTest && refused(current->printerId)))
                    return Error{"cancelled", "Delivery paused"};
                // Tests have no record in the store, so their phase is kept in memory.
                if (currentIsTest) {
                    testPhase = static_cast<int>(phase);
                    return true;
                }
                return store.setPhase(current->id, static_cast<int>(phase));
            },
            [this, guard, token](const SmtpResult& result) {
                if (!guard || token != runToken) return;
                complete(result);
            });
    }

    void complete(const SmtpResult& result) {
        // Nothing is in progress, so there is no outcome to record.
        if (!current) return;
        if (currentIsTest) {
            if (result.kind == SmtpKind::Accepted) {
                testState = "accepted";
            } else if (testPhase == 1 || result.kind == SmtpKind::Unconfirmed) {
                testState = "unconfirmed";
            } else {
                testState = "failed";
            }
            if (result.kind != SmtpKind::Accepted) errorText = result.error;
        } else {
            const Result<bool> recorded = store.complete(current->id, result, clock());
            if (!recorded.ok()) {
                if (lockWait()) {
                    // The outcome is kept and written by recordPending at the start of a later
                    // run.
                    unrecorded.emplace(current->id, result);
                } else {
                    failStorage(kStorageUnavailable);
                }
            }
        }
        // Must be cleared before scheduling, since run() returns at once while a delivery is
        // current.
        current.reset();
        emit owner->changed();
        if (!storageFailed) owner->schedule();
    }
};

Dispatcher::Dispatcher(Store& store, CredentialStore& credentials, Renderer& renderer,
                       SmtpClient& smtp, Clock clock, QObject* parent)
    : QObject(parent),
      impl_(std::make_unique<Impl>(this, store, credentials, renderer, smtp, std::move(clock))) {
    impl_->timer.setInterval(kTickMs);
    connect(&impl_->timer, &QTimer::timeout, this, [this] { impl_->run(); });
}

Dispatcher::~Dispatcher() {
    // Cleared first: abort may complete the current delivery, which schedules another run, and
    // that run must find the dispatcher disabled.
    impl_->enabled = false;
    impl_->timer.stop();
    abort();
}

void Dispatcher::setAccessCheck(AccessCheck check) { impl_->accessCheck = std::move(check); }

void Dispatcher::setEnabled(bool enabled) {
    // Repeating the same state neither restarts the timer nor signals a change.
    if (impl_->enabled == enabled) return;
    impl_->enabled = enabled;
    if (enabled) {
        impl_->timer.start();
        schedule();
    } else {
        impl_->timer.stop();
        abort();
    }
    emit changed();
}

void Dispatcher::pause() {
    // Set before abort, so the run scheduled by the aborted delivery does not claim another. The
    // timer keeps ticking, but its runs return at once.
    impl_->paused = true;
    abort();
    emit changed();
}

void Dispatcher::resume() {
    impl_->paused = false;
    emit changed();
    schedule();
}

// Ends work as setEnabled(false) does, but emits no change signal of its own.
void Dispatcher::stop() {
    impl_->enabled = false;
    impl_->timer.stop();
    abort();
}

bool Dispatcher::isPaused() const { return impl_->paused; }

void Dispatcher::abort() {
    Impl& d = *impl_;
    // Raised before the cancel calls, so callbacks they trigger are ignored and the outcome is
    // recorded once, by the last line.
    ++d.runToken;
    d.testQueue.clear();
    d.renderer.cancel();
    d.smtp.cancel();
    // An interrupted stored delivery is recorded as a transient failure and does not stay claimed
    // without an outcome.
    if (d.current) d.complete({SmtpKind::Transient, "configuration"});
}

void Dispatcher::removePrinter(const QString& printerId) {
    Impl& d = *impl_;
    // Ends the printer's running delivery before its data is removed, so the outcome is recorded
    // first. A test message is left alone.
    if (d.current && !d.currentIsTest && d.current->printerId == printerId) abort();
    const Result<bool> removed = d.store.removePrinter(printerId);
    if (!removed.ok()) d.failStorage(kStorageUnavailable);
    emit changed();
    schedule();
}

Result<QJsonObject> Dispatcher::sendTest() {
    Impl& d = *impl_;
    if (!d.enabled || d.paused || d.storageFailed)
        return Error{"authentication-required",
                     "Monitoring access is required to send a test email"};
    // A stored delivery in progress does not block a test; the test waits in the queue until that
    // delivery is complete.
    if (!d.testQueue.isEmpty() || (d.current && d.currentIsTest))
        return Error{"busy", "A test email is already pending"};
    const Result<Settings> settings = d.store.loadSettings();
    if (!settings.ok()) return settings.error();
    if (settings.value().host.isEmpty() || settings.value().senderEmail.isEmpty() ||
        settings.value().recipients.isEmpty())
        return Error{"configuration", "Save SMTP settings and recipients first"};
    // One message per recipient: three recipients queue three deliveries, sent one after the
    // other.
    for (const QString& recipient : settings.value().recipients) {
        Delivery delivery = sampleDelivery(d.clock());
        delivery.recipient = recipient;
        d.testQueue.append(delivery);
    }
    d.testState = "queued";
    d.errorText.clear();
    emit changed();
    schedule();
    return QJsonObject{{"status", "queued"},
                       {"recipients", static_cast<int>(settings.value().recipients.size())}};
}

QJsonObject Dispatcher::status() const {
    const Impl& d = *impl_;
    return {{"busy", d.current.has_value()},
            {"paused", d.paused || !d.enabled || d.storageFailed},
            {"error", d.errorText},
            {"testState", d.testState}};
}

void Dispatcher::schedule() {
    guardedCompletion(this, [this] { impl_->run(); })();
}

}  // namespace orv::email
