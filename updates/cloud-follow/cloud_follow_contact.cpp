/*
 * Fetches a fresh update target for an operation and hands it on only if the registration is
 * unchanged from sending to answer. refresh matches the operation's record with the stored
 * registration, reads the bearer token and posts the request; check then reads the registration
 * again and tests the answer's age and content. The state of each request is held by the
 * transport's callback, while the contact keeps weak references so that its destructor can answer
 * those still open.
 */
#include "updates/cloud-follow/cloud_follow_contact.h"

#include <algorithm>
#include <utility>

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QPointer>
#include <QUrl>

#include "cloud/client/cloud_transport.h"
#include "core/clock.h"
#include "core/credential_store.h"
#include "core/secure_bytes.h"
#include "storage/cloud_store.h"
#include "updates/cloud-follow/cloud_follow_target.h"
#include "updates/cloud-follow/registration_binding.h"

namespace orv::updates {

namespace {

constexpr std::size_t kMaxCredentialBytes = 16384;
constexpr qsizetype kMaxTokenBytes = 4096;
constexpr qint64 kAnswerWindowMs = 5000;
constexpr qint64 kTargetLifetimeMs = 120000;
const QString kTargetPath = QStringLiteral("/api/collectors/update-target");

Error unavailable() { return {"cloud-target-unavailable", "Current Cloud authority unavailable"}; }

// Holds a reference, so it must be declared after the bytes it wipes; it then covers every way out
// of the scope.
struct WipedOnExit {
    QByteArray& bytes;
    ~WipedOnExit() { wipeByteArray(bytes); }
};

}  // namespace

// One refresh between sending and its answer.
struct CloudFollowContact::Pending {
    Completion done;
    QJsonObject context;
    QJsonObject binding;
    // Wall time, to be compared with the target's expiresAt, while `elapsed` measures the wait
    // without being moved by clock changes.
    qint64 requestStartMs = 0;
    QElapsedTimer elapsed;

    // The callback is taken out before it is called, so a second answer, from the transport or the
    // destructor, does nothing.
    void answer(Result<QJsonObject> result) {
        if (Completion callback = std::exchange(done, nullptr)) callback(std::move(result));
    }
};

struct CloudFollowContact::Impl {
    QString dataDirectory;
    CredentialStore& credentials;
    CloudTransport& transport;
    MillisecondClock clock;
    QList<std::weak_ptr<Pending>> waiting;

    // The bearer token of the binding's registration credential.
    Result<QByteArray> token(const QJsonObject& binding) const {
        Result<SecureBytes> secret = credentials.read(binding.value("credentialRef").toString());
        if (!secret.ok()) return secret.error();
        const SecureBytes& bytes = secret.value();
        if (bytes.size() > kMaxCredentialBytes) return unavailable();
        QJsonParseError error;
        // Wraps the secret without copying it, so `bytes` must stay alive through the parse.
        const QJsonDocument document = QJsonDocument::fromJson(
            QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size())), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            return Error{"corrupt-data", "Invalid stored record"};
        }
        const QJsonObject credential = document.object();
        // Keeps a credential stored for another registration from being sent under this binding.
        for (const char* name : {"serverId", "collectorId", "keyId"}) {
            if (credential.value(name) != binding.value(name)) return unavailable();
        }
        QByteArray token = credential.value("token").toString().toUtf8();
        // The limit counts UTF-8 bytes, not characters: 4,096 pass and 4,097 do not.
        if (token.isEmpty() || token.size() > kMaxTokenBytes) {
            wipeByteArray(token);
            return unavailable();
        }
        return token;
    }

    // Decides whether an answer may be used. The registration comes before the content, as a
    // target for a replaced registration is of no use however well formed.
    static Result<QJsonObject> check(const Pending& pending, const Result<QJsonObject>& answer,
                                     qint64 nowMs, const QString& dataDirectory) {
        if (!answer.ok()) return answer.error();
        const Result<QJsonObject> context = CloudStore::registrationContext(dataDirectory);
        if (!context.ok()) return context.error();
        // The whole context is compared, so a change to any of its fields during the request
        // discards the answer.
        if (!isCloudFollowEligible(context.value()) || context.value() != pending.context) {
            return unavailable();
        }
        // An answer after 4,999 ms passes and one after 5,000 ms is refused, as is one where the
        // wall clock has gone back behind the start.
        if (nowMs < pending.requestStartMs || pending.elapsed.elapsed() >= kAnswerWindowMs) {
            return unavailable();
        }
        const QJsonObject& body = answer.value();
        if (body.size() != 1 || !body.value("target").isObject()) return unavailable();
        const Result<CloudFollowTarget> target =
            parseCloudFollowTarget(body.value("target").toObject(), pending.binding, nowMs);
        if (!target.ok()) return target.error();
        // Counted from the sending, so the transit time uses up the target's life: one expiring
        // 3,000 ms after the start is refused at 3,200 ms. Given the answer window above, this
        // matters for targets with under 5 seconds left.
        const qint64 window =
            std::min(target.value().value("expiresAt").toInteger() - pending.requestStartMs,
                     kTargetLifetimeMs);
        if (pending.elapsed.elapsed() >= window) return unavailable();
        return QJsonObject{{"target", target.value()}, {"binding", pending.binding}};
    }
};

// An empty clock is replaced by currentUtcMs.
CloudFollowContact::CloudFollowContact(const QString& dataDirectory, CredentialStore& credentials,
                                       CloudTransport& transport, MillisecondClock clock,
                                       QObject* parent)
    : QObject(parent),
      impl(std::make_unique<Impl>(Impl{dataDirectory,
                                       credentials,
                                       transport,
                                       clock ? std::move(clock) : MillisecondClock(currentUtcMs),
                                       {}})) {}

CloudFollowContact::~CloudFollowContact() {
    // Moved out first, so the loop does not depend on a member that a callback could reach.
    const QList<std::weak_ptr<Pending>> waiting = std::move(impl->waiting);
    for (const std::weak_ptr<Pending>& entry : waiting) {
        if (const std::shared_ptr<Pending> pending = entry.lock()) {
            pending->answer(Error{"stopped", "Collector stopped"});
        }
    }
}

// Every refusal before the request is sent calls `done` before this returns.
void CloudFollowContact::refresh(const QJsonObject& operation, Completion done) {
    const Result<QJsonObject> context = CloudStore::registrationContext(impl->dataDirectory);
    if (!context.ok()) return done(context.error());
    if (!isCloudFollowEligible(context.value())) return done(unavailable());
    const QJsonObject binding = context.value().value("binding").toObject();
    const QJsonObject record = operation.value("cloudFollow").toObject();
    // The operation must have been recorded under exactly the present binding and fingerprint;
    // after a new registration it gets no target here.
    if (record.value("binding").toObject() != binding ||
        record.value("registrationGeneration") != QJsonValue(bindingFingerprint(binding))) {
        return done(unavailable());
    }
    Result<QByteArray> token = impl->token(binding);
    if (!token.ok()) return done(token.error());
    // Wipes the token when refresh returns, after the transport has been handed it, and on any
    // earlier exit from here on.
    WipedOnExit wipe{token.value()};

    auto pending = std::make_shared<Pending>();
    pending->done = std::move(done);
    pending->context = context.value();
    pending->binding = binding;
    pending->requestStartMs = impl->clock();
    pending->elapsed.start();
    // Drops finished requests, so the list does not grow with each refresh.
    impl->waiting.removeIf([](const std::weak_ptr<Pending>& entry) { return entry.expired(); });
    impl->waiting.append(pending);

    const QUrl server(binding.value("serverUrl").toString(), QUrl::TolerantMode);
    impl->transport.request(
        HttpMethod::Post, server, kTargetPath, token.value(), QJsonObject(),
        [self = QPointer<CloudFollowContact>(this), pending](Result<QJsonObject> answer) {
            // With the contact gone there is no clock or data directory to check against, and its
            // destructor has already answered the caller.
            if (!self) return;
            pending->answer(
                Impl::check(*pending, answer, self->impl->clock(), self->impl->dataDirectory));
        });
}

}  // namespace orv::updates
