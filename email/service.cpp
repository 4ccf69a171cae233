/*
 * Connects IPC requests and printer snapshots to stored e-mail events and their delivery. A
 * snapshot that passes the running and access checks goes into the store, then the dispatcher is
 * scheduled and email.changed is broadcast. Requests reach Impl through the handlers registered in
 * bind(); synchronous ones report failure by throwing, and take() turns a failed result into such
 * a throw. A preview is answered later, so its reply waits in a map until the render ends or the
 * service is destroyed. Handlers are registered by the constructor, but observations and retries
 * are refused until start() has set the running flag.
 */
#include "email/service.h"

#include <exception>
#include <map>
#include <utility>

#include <QPointer>
#include <QTimer>
#include <QUuid>

#include "core/integer_param.h"
#include "email/dispatcher.h"
#include "email/event_snapshot.h"
#include "email/notification_card.h"
#include "email/renderer.h"
#include "email/settings_save.h"
#include "email/smtp_client.h"
#include "email/store.h"

namespace orv::email {
namespace {

constexpr qsizetype kPreviewChunk = 65536;
constexpr int kPreviewLifetimeMs = 60000;
constexpr std::size_t kMaxPasswordBytes = 4096;

// Lets a handler use a result as a plain value: a failed one leaves the handler at this point as a
// thrown error, so the steps after it do not run.
template <typename T>
T take(Result<T> result) {
    if (!result.ok()) throw result.error();
    return std::move(result).value();
}

// A missing or non-string action keeps the stored password, so a client that says nothing about it
// cannot erase it. An unknown string is an error instead of a silent "preserve".
PasswordAction passwordAction(const QJsonValue& value) {
    if (!value.isString()) return PasswordAction::Preserve;
    const QString text = value.toString();
    if (text == QLatin1String("preserve")) return PasswordAction::Preserve;
    if (text == QLatin1String("replace")) return PasswordAction::Replace;
    if (text == QLatin1String("clear")) return PasswordAction::Clear;
    throwError("invalid-input", "Invalid password action");
}

}  // namespace

struct Service::Impl {
    using Handler = std::function<void(const QJsonObject&, IpcServer::Reply)>;
    using SyncHandler = std::function<QJsonObject(const QJsonObject&)>;

    Service* service;
    Repository& repository;
    IpcServer& ipc;
    CanMonitor canMonitor;
    Clock clock;
    std::unique_ptr<Store> store;
    CredentialStore& credentials;
    std::unique_ptr<Renderer> renderer;
    std::unique_ptr<SmtpClient> smtp;
    std::unique_ptr<Dispatcher> dispatcher;
    bool running = false;
    bool recoveryFailed = false;
    QByteArray previewBytes;
    QString previewId;
    QTimer previewTimer;
    // Source of the keys in pendingPreviews. It only counts up, so a late render callback cannot
    // answer a newer request.
    quint64 previewRequests = 0;
    std::map<quint64, IpcServer::Reply> pendingPreviews;

    // The parameters canMonitor and clock are moved into the members of the same name, so the body
    // has to use this->canMonitor and this->clock; the bare names would reach the emptied
    // parameters.
    Impl(Service* service, Repository& repository, CredentialStore& credentials, IpcServer& ipc,
         CanMonitor canMonitor, Clock clock, const Options& options)
        : service(service),
          repository(repository),
          ipc(ipc),
          canMonitor(std::move(canMonitor)),
          clock(std::move(clock)),
          store(Store::open(repository.path())),
          credentials(credentials) {
        renderer = options.rendererProgram.isEmpty()
                       ? std::make_unique<Renderer>(nullptr)
                       : std::make_unique<Renderer>(options.rendererProgram, nullptr);
        smtp = std::make_unique<SmtpClient>(nullptr);
        dispatcher = std::make_unique<Dispatcher>(*store, credentials, *renderer, *smtp,
                                                  this->clock, nullptr);
        dispatcher->setAccessCheck(this->canMonitor);
        QObject::connect(dispatcher.get(), &Dispatcher::changed, service, [this] { changed(); });
        previewTimer.setSingleShot(true);
        previewTimer.setInterval(kPreviewLifetimeMs);
        QObject::connect(&previewTimer, &QTimer::timeout, service, [this] { clearPreview(); });
        bind();
    }

    void changed() { ipc.broadcast("email.changed", {}); }

    // Past the running and access checks, with the printer's configuration in hand.
    Result<bool> observe(const QJsonObject& snapshot, int lowTonerPercent,
                         const QJsonObject& printerConfig) {
        // The store is written first: if that fails, nothing is scheduled or broadcast. After a
        // successful write both happen even when the result is false, so a caller must not read
        // false as "nothing changed".
        if (printerConfig.isEmpty()) return false;
        const Result<bool> observed =
            store->observe(eventSnapshot(snapshot, printerConfig), lowTonerPercent, clock());
        if (!observed.ok()) return observed.error();
        dispatcher->schedule();
        changed();
        return observed.value();
    }

    void clearPreview() {
        previewBytes.clear();
        previewId.clear();
    }

    // The empty id asks whether monitoring is allowed at all, not for one printer. It is asked
    // anew on each call, so a permission withdrawn in the meantime counts at once.
    bool allowed() const { return running && canMonitor(QString()); }

    void method(const QString& name, Handler handler) {
        ipc.handle(name, service, std::move(handler),
                   {.fallback = Error{"email", "Email operation failed"}});
    }

    // For handlers that have their answer when they return. If one throws, reply is not called
    // here and the error passes up to the IPC server, so a handler must not swallow a failure it
    // wants reported.
    void simple(const QString& name, SyncHandler handler) {
        method(name, [handler](const QJsonObject& params, IpcServer::Reply reply) {
            reply(handler(params));
        });
    }

    QJsonObject get() {
        QJsonObject reply = take(loadSettingsJson(*store, credentials));
        reply.insert("delivery", dispatcher->status());
        const QJsonValue low = take(repository.settings()).value("lowTonerPercent");
        // A threshold that is missing or not a number is reported as 20, so the client gets a
        // number in either case.
        reply.insert("lowTonerPercent", low.isDouble() ? low : QJsonValue(20));
        return reply;
    }

    QJsonObject save(const QJsonObject& params) {
        const QJsonValue generationValue = params.value("generation");
        const Error stale{"stale-generation", "Email settings changed; reload before saving"};
        // A request without a generation counts as stale, so nobody can overwrite settings without
        // naming the state they were read in.
        if (generationValue.isUndefined()) throw stale;
        const std::int64_t generation = readIntegerParam(generationValue, 0, kMaxSafeInteger);
        if (take(store->loadSettings()).generation != generation) throw stale;
        // The parsed value is dropped; the call is there to throw on invalid settings before
        // delivery is paused. saveSettings() parses the same object again for the actual write.
        take(readSettings(params.value("config").toObject()));
        const PasswordAction action = passwordAction(params.value("passwordAction"));
        const QByteArray utf8 = params.value("password").toString().toUtf8();
        SecureBytes password(utf8);
        QByteArray wiped = utf8;
        wipeByteArray(wiped);
        // Also tested ahead of the pause, so a password of 4097 bytes is refused without touching
        // the dispatcher, while 4096 bytes pass.
        if (password.size() > kMaxPasswordBytes)
            throwError("invalid-input", "Password exceeds limit");

        dispatcher->pause();
        take(saveSettings(*store, credentials, params.value("config").toObject(), action,
                          std::move(password), generation));
        // A restart recovery that failed left deliveries "sending", which would block every
        // claim: recover them before delivery resumes.
        if (recoveryFailed) {
            // The new settings are already stored here, so the reply shows them although recovery
            // failed again. The flag stays set and delivery stays paused, and the next save makes
            // another attempt.
            if (!store->recoverAfterRestart(clock()).ok()) return get();
            recoveryFailed = false;
            // start() returned before enabling the dispatcher when its recovery failed, so the
            // access state is set here before delivery resumes.
            refreshAccess();
        }
        dispatcher->resume();
        changed();
        return get();
    }

    QJsonObject history(const QJsonObject& params) {
        const std::int64_t limit = readIntegerParam(params.value("limit"), 50, 100);
        const std::int64_t afterRow =
            readIntegerParam(params.value("afterRow"), 0, kMaxSafeInteger);
        return take(store->history(afterRow, limit));
    }

    QJsonObject test() {
        // Brings the dispatcher up to date with the current permission first, so the test message
        // is judged by the access that holds now and not by an earlier answer.
        refreshAccess();
        return take(dispatcher->sendTest());
    }

    QJsonObject retry(const QJsonObject& params) {
        if (!allowed()) throwError("authentication-required", "Monitoring access is required");
        // The acknowledgement counts only as a JSON true; if it is missing or of another type it
        // is false. The dispatcher is scheduled only once the store has accepted the retry.
        take(store->retry(params.value("id").toString(),
                          params.value("acknowledgeDuplicate").toBool(false), clock()));
        dispatcher->schedule();
        return {{"queued", true}};
    }

    void preview(IpcServer::Reply reply) {
        QPointer<Service> guard(service);
        const quint64 id = ++previewRequests;
        // Kept until answered: a service destroyed during the render answers it "stopped".
        pendingPreviews.emplace(id, std::move(reply));
        // Answers one request at most. The guard is tested before any member is touched, because
        // Impl goes away with the service. An id no longer in the map means that the destructor
        // has already replied.
        auto once = [this, guard, id](Result<QJsonObject> result) {
            if (!guard) return;
            const auto pending = pendingPreviews.find(id);
            if (pending == pendingPreviews.end()) return;
            // The reply is moved out and its entry erased before the call, so code that runs
            // inside the reply cannot find and answer the same request again.
            IpcServer::Reply taken = std::move(pending->second);
            pendingPreviews.erase(pending);
            taken(std::move(result));
        };
        renderer->render(sampleDelivery(clock()), [this, once](Result<QByteArray> png) {
            if (!png.ok()) return once(png.error());
            // There is one preview at a time: a new image replaces the bytes and the id together,
            // so reads with the earlier id fail instead of mixing two images. Starting the timer
            // again gives the new image its full 60 seconds.
            previewBytes = png.value();
            previewId = QUuid::createUuid().toString(QUuid::WithoutBraces);
            previewTimer.start();
            once(QJsonObject{{"previewId", previewId},
                             {"bytes", static_cast<qint64>(previewBytes.size())}});
        });
    }

    QJsonObject previewRead(const QJsonObject& params) {
        const QJsonValue id = params.value("previewId");
        // The empty check matters after clearPreview(): without it a request with an empty id
        // string would equal the cleared id and be served as if a preview existed.
        if (previewId.isEmpty() || !id.isString() || id.toString() != previewId)
            throwError("preview-expired", "Preview expired; generate it again");
        const std::int64_t offset = readIntegerParam(params.value("offset"), 0, 2097152);
        // An offset equal to the size is allowed and yields an empty chunk with eof true; only one
        // beyond it is an error.
        if (offset > previewBytes.size()) throwError("invalid-input", "Invalid preview offset");
        // Reads go forward in steps of up to 65536 bytes. For an image of 100000 bytes, offset 0
        // gives 65536 bytes, nextOffset 65536 and eof false; offset 65536 gives the other 34464,
        // nextOffset 100000 and eof true. Reading does not extend the lifetime, so the whole image
        // has to be fetched within the 60 seconds.
        const QByteArray chunk = previewBytes.mid(offset, kPreviewChunk);
        const qint64 next = offset + chunk.size();
        return {{"data", QString::fromLatin1(chunk.toBase64())},
                {"nextOffset", next},
                {"eof", next == previewBytes.size()}};
    }

    void bind() {
        simple("email.get", [this](const QJsonObject&) { return get(); });
        simple("email.save", [this](const QJsonObject& params) { return save(params); });
        simple("email.history", [this](const QJsonObject& params) { return history(params); });
        simple("email.test", [this](const QJsonObject&) { return test(); });
        simple("email.retry", [this](const QJsonObject& params) { return retry(params); });
        // The one method registered without simple(), since its answer comes after the handler has
        // returned.
        method("email.preview",
               [this](const QJsonObject&, IpcServer::Reply reply) { preview(std::move(reply)); });
        simple("email.preview.read",
               [this](const QJsonObject& params) { return previewRead(params); });
    }

    void refreshAccess() { dispatcher->setEnabled(allowed()); }
};

Service::Service(Repository& repository, CredentialStore& credentials, IpcServer& ipc,
                 CanMonitor canMonitor, Clock clock, QObject* parent)
    : Service(repository, credentials, ipc, std::move(canMonitor), std::move(clock), Options{},
              parent) {}

Service::Service(Repository& repository, CredentialStore& credentials, IpcServer& ipc,
                 CanMonitor canMonitor, Clock clock, Options options, QObject* parent)
    : QObject(parent),
      impl_(std::make_unique<Impl>(this, repository, credentials, ipc, std::move(canMonitor),
                                   std::move(clock), options)) {}

// The flag falls first, so code run by the replies below already finds the service stopped. The
// map is emptied before the replies are called, and a render callback that comes later finds no id
// to answer.
Service::~Service() {
    impl_->running = false;
    for (auto& [id, reply] : std::exchange(impl_->pendingPreviews, {}))
        reply(Error{"stopped", "Collector stopped"});
    impl_->dispatcher->stop();
    impl_->renderer->cancel();
    impl_->previewTimer.stop();
    impl_->clearPreview();
    // The dispatcher was built on the client and the renderer, so it goes before them. Left to
    // member destruction, the preview bytes and the reply map would be gone while the renderer
    // still existed, because they are declared after it.
    impl_->dispatcher.reset();
    impl_->smtp.reset();
    impl_->renderer.reset();
}

void Service::start() {
    impl_->running = true;
    // Recovery has to come before the dispatcher is enabled, as deliveries left "sending" by the
    // last run would block its claims. On failure the dispatcher is held paused and save() tries
    // the recovery again.
    if (!impl_->store->recoverAfterRestart(impl_->clock()).ok()) {
        impl_->recoveryFailed = true;
        impl_->dispatcher->pause();
        return;
    }
    impl_->dispatcher->setEnabled(impl_->canMonitor(QString()));
}

// Unlike the destructor this keeps all objects alive and leaves pending preview replies in the
// map, for the render callback or the destructor to answer.
void Service::stop() {
    impl_->running = false;
    impl_->dispatcher->stop();
    impl_->renderer->cancel();
    impl_->previewTimer.stop();
    impl_->clearPreview();
}

void Service::refreshAccess() { impl_->refreshAccess(); }

void Service::removePrinter(const QString& printerId) {
    impl_->dispatcher->removePrinter(printerId);
}

// Access is checked before the configuration is read, so a stopped service or a printer that may
// not be monitored gives false without a repository lookup. A failed lookup is an error, not
// false.
Result<bool> Service::observeSnapshot(const QJsonObject& snapshot, int lowTonerPercent) {
    Impl& d = *impl_;
    const QString printerId = snapshot.value("printerId").toString();
    if (!d.running || !d.canMonitor(printerId)) return false;
    const Result<QJsonObject> config = d.repository.printer(printerId);
    if (!config.ok()) return config.error();
    return d.observe(snapshot, lowTonerPercent, config.value());
}

Result<bool> Service::observeSnapshot(const QJsonObject& snapshot, int lowTonerPercent,
                                      const QJsonObject& printerConfig) {
    Impl& d = *impl_;
    if (!d.running || !d.canMonitor(snapshot.value("printerId").toString())) return false;
    return d.observe(snapshot, lowTonerPercent, printerConfig);
}

}  // namespace orv::email
