/*
 * Holds the frame that cloud setup operations run in. exclusive admits one operation at a time and
 * wraps its completion, so that the caller is answered once, even when the manager is destroyed
 * meanwhile; request sends to the server, retries while the transport is busy and drops the
 * session on http-401. startUp puts the stored registration and session in order before it hands
 * out the support grant, and state merges stored state, queue counts and session into one reply.
 */
#include <random>

#include <QTimer>

#include "cloud/registration/registration_manager_impl.h"
#include "core/credential_store.h"
#include "core/headers/guard.h"
#include "core/utc_time.h"
#include "storage/cloud_store.h"

namespace orv {

namespace {

// Name of the stored session record; dropSession(true) removes it, and state asks for its storage
// mode.
const QString kSessionRecord = QStringLiteral("cloud_selection_session");
constexpr std::int64_t kOutboxBudget = 268435456;

// The state members the cloud.state reply copies, null when the stored state lacks them.
const QStringList& copiedKeys() {
    static const QStringList keys = {"selectionSavedAt",
                                     "selectionUsername",
                                     "selectionCustomerName",
                                     "selectionPrinters",
                                     "enabled",
                                     "serverUrl",
                                     "customerId",
                                     "status",
                                     "schedule",
                                     "nextSync",
                                     "lastSync",
                                     "lastUpload",
                                     "lastAttempt",
                                     "lastConfigurationCheck",
                                     "configurationError",
                                     "retryAt",
                                     "lastErrorCode",
                                     "error",
                                     "bindings",
                                     "credentialMode",
                                     "accessState",
                                     "customerScheduleManaged",
                                     "settingsRevision",
                                     "remoteUploadsEnabled"};
    return keys;
}

// Gives doubles in [0, 1): the shift keeps 53 of 64 bits, and 2^-53 scales the largest value to
// just below 1. The generator is seeded once and shared.
std::function<double()> defaultRandom() {
    return [] {
        static std::mt19937_64 generator{std::random_device{}()};
        return double(generator() >> 11) * 0x1.0p-53;
    };
}

}  // namespace

// An empty random source falls back to the default. The clock has no fallback, so it must be
// callable.
RegistrationManager::Impl::Impl(RegistrationManager& manager, CloudStore& cloudStore,
                                CredentialStore& store, CloudTransport& cloudTransport,
                                BindingsResolver bindings, Clock now,
                                std::function<double()> randomSource, bool loopback)
    : owner(manager),
      cloud(cloudStore),
      credentials(store),
      transport(cloudTransport),
      resolver(std::move(bindings)),
      clock(std::move(now)),
      random(randomSource ? std::move(randomSource) : defaultRandom()),
      allowLoopbackHttp(loopback) {}

// Impl gets *this before impl is set, so its constructor can only store the reference; work that
// reaches back through owner has to wait for the body.
RegistrationManager::RegistrationManager(CloudStore& cloud, CredentialStore& credentials,
                                         CloudTransport& transport, BindingsResolver resolver,
                                         Clock clock, std::function<double()> random,
                                         bool allowLoopbackHttp, QObject* parent)
    : QObject(parent),
      impl(std::make_unique<Impl>(*this, cloud, credentials, transport, std::move(resolver),
                                  std::move(clock), std::move(random), allowLoopbackHttp)) {
    impl->startSignOutRetries();
}

RegistrationManager::~RegistrationManager() {
    // The caller of an operation still waiting is told, once; later completions find no
    // manager and do nothing.
    if (std::shared_ptr<RunningOperation> running = std::move(impl->running)) {
        // Marked answered before the call, so a completion that fires from within done finds
        // nothing left to do.
        if (!std::exchange(running->answered, true)) {
            running->done(Error{"stopped", "Collector stopped"});
        }
    }
    // Keeps the stored session record for the next start, but removes the credential named by
    // supportGrantRef.
    impl->dropSession(false);
}

void RegistrationManager::Impl::exclusive(Completion done,
                                          std::function<void(Completion)> operation) {
    // Refused at once, with the running operation left untouched.
    if (busy) return done(Error{"busy", "Another cloud setup operation is running"});
    busy = true;
    auto slot = std::make_shared<RunningOperation>();
    slot->done = std::move(done);
    running = slot;
    const QPointer<RegistrationManager> guard(&owner);
    // Runs for success and failure alike, and a second call does nothing. The slot is shared with
    // the destructor, which can answer in its place.
    Completion complete = [guard, slot](Result<QJsonObject> result) {
        if (!guard || slot->answered) return;
        Impl& self = *guard->impl;
        // Freed before the signal and before done, so either may start the next operation.
        self.busy = false;
        if (std::exchange(self.authorityChangedMark, false)) {
            emit guard->authorityChanged();
            // A receiver destroyed the manager, whose destructor answered.
            if (!guard || slot->answered) return;
        }
        slot->answered = true;
        // A receiver may have started another operation, whose slot must stay.
        if (self.running == slot) self.running.reset();
        slot->done(std::move(result));
    };
    guardOperation(complete, [&] { operation(complete); });
}

// Sends again after 100 ms while the transport answers busy, up to 50 times, about 5 seconds of
// waiting, or until the deadline. The first attempt goes out whatever the deadline; any other
// error goes straight to done.
void RegistrationManager::Impl::request(HttpMethod method, const QUrl& server, const QString& path,
                                        const QByteArray& token, const QJsonObject& body,
                                        Completion done, std::function<void(QJsonObject)> onSuccess,
                                        int attempt, QDeadlineTimer deadline) {
    if (attempt > 0 && deadline.hasExpired()) {
        return done(Error{"busy", "Another cloud request is running; try again shortly"});
    }
    const QPointer<RegistrationManager> guard(&owner);
    transport.request(
        method, server, path, token, body,
        [guard, method, server, path, token, body, done, onSuccess, attempt,
         deadline](Result<QJsonObject> result) {
            if (!guard) return;
            Impl& self = *guard->impl;
            if (!result.ok()) {
                const Error error = result.error();
                if (error.code == QLatin1String("busy") && attempt < 50 && !deadline.hasExpired()) {
                    QTimer::singleShot(100, guard.data(), [=] {
                        guard->impl->request(method, server, path, token, body, done, onSuccess,
                                             attempt + 1, deadline);
                    });
                    return;
                }
                // Dropped before done runs, so the caller already sees the session gone.
                if (error.code == QLatin1String("http-401")) self.dropSession(true);
                return done(error);
            }
            // onSuccess may throw to refuse the reply, as finishResume does.
            guardOperation(done, [&] { onSuccess(result.value()); });
        });
}

// forget also deletes the stored session record, so that a later start cannot bring the session
// back. The credential named by supportGrantRef goes in both cases, and before the reset, which
// destroys that name.
void RegistrationManager::Impl::dropSession(bool forget) {
    if (forget) (void)credentials.remove(kSessionRecord);
    if (session && !session->supportGrantRef.isEmpty()) {
        (void)credentials.remove(session->supportGrantRef);
    }
    session.reset();
}

// A session expiring at exactly the current time no longer counts. It is not dropped here, only
// ignored.
bool RegistrationManager::isAuthenticated() const {
    return impl->session && impl->session->expiresAt > impl->clock();
}

bool RegistrationManager::isBusy() const { return impl->busy; }

void RegistrationManager::setReauthenticationRequired(bool required) {
    impl->reauthenticationRequired = required;
    // An authority no longer trusted hands out no grant; lowering the flag restores none.
    if (required && impl->support) impl->support->reset();
}

// Session fields come back empty once the session has expired, even if it is still held. A failed
// store read throws.
QJsonObject RegistrationManager::state() const {
    const QJsonObject stored = unwrap(impl->cloud.state());
    const QJsonObject pending = unwrap(impl->cloud.pending());
    const QJsonObject outbox = unwrap(impl->cloud.queueStats(stored.value("queueId").toString()));
    const bool authenticated = isAuthenticated();
    const SelectionSession* session = authenticated ? impl->session.get() : nullptr;

    QJsonObject reply;
    reply["authenticated"] = authenticated;
    reply["loginPersistence"] = session && session->rememberedSession
                                    ? impl->credentials.mode(kSessionRecord)
                                    : QStringLiteral("session");
    reply["authenticatedServerUrl"] = session ? session->serverUrl.toString() : QString();
    reply["authenticatedCustomers"] = session ? session->customers : QJsonArray();
    reply["authenticatedUsername"] = session ? session->username : QString();
    for (const QString& key : copiedKeys()) {
        reply[key] = stored.contains(key) ? stored.value(key) : QJsonValue(QJsonValue::Null);
    }
    reply["pending"] = outbox.value("pending").toInteger(0);
    reply["quarantined"] = outbox.value("quarantined").toInteger(0);
    // Two counts add up: 3 dropped in the queue and 2 in the stored state give 5.
    reply["dropped"] = outbox.value("dropped").toInteger(0) + stored.value("dropped").toInteger(0);
    reply["pendingSetup"] = !pending.isEmpty();
    const QJsonArray appends = stored.value("pendingAppends").toArray();
    reply["pendingPrinterRegistrations"] = appends.size();
    if (!pending.isEmpty()) reply["setupServerUrl"] = pending.value("url");

    const QJsonValue error = reply.value("error");
    // An error already stored wins over this hint, but the clock warning below replaces both.
    if (!appends.isEmpty() && (error.isNull() || error.toString().isEmpty())) {
        reply["error"] =
            "Some locally saved printers need Cloud registration. Edit the printer and save to "
            "retry.";
    }
    const QDateTime lastSync = parseUtcText(stored.value("lastSync").toString());
    if (lastSync.isValid() && lastSync > impl->clock()) {
        reply["error"] = "Device clock is earlier than the last successful sync.";
    }
    return reply;
}

Result<QJsonObject> RegistrationManager::initialize() {
    return guardStorage([&] { return impl->startUp(); });
}

// The first read stops the start if the state cannot be loaded. checkStoredRegistration has to
// precede syncPrinterSupport, so that a registration with unreadable credentials gets no grant.
QJsonObject RegistrationManager::Impl::startUp() {
    (void)unwrap(cloud.state());
    const QDateTime now = clock();
    (void)unwrap(cloud.trimOutbox(utcText(now), kOutboxBudget));
    checkStoredRegistration();
    retryRevocations();
    // A session that cannot be restored is dropped, record included; the start goes on without it.
    try {
        restoreGrant();
    } catch (...) {
        dropSession(true);
    }
    owner.syncPrinterSupport();
    return owner.state();
}

}  // namespace orv
