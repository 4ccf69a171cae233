/*
 * Posts signed reports of the updater's status, one at a time. A report needs the report key from
 * the credential store and a grant: a valid one with enough time left is reused, otherwise enroll
 * fetches one, and send then numbers, signs and posts the report. Grant, counter and nonce are
 * kept in the state store, which is written before a report leaves. Once accepted, a report ends
 * in finish, which frees the reporter for the next one and sets the wait after a failure, or in
 * the destructor, which answers a caller still waiting.
 */
#include "updates/reporting/reporter.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QUrl>
#include <QUuid>

#include "cloud/client/cloud_transport.h"
#include "core/build_info.h"
#include "core/clock.h"
#include "core/credential_store.h"
#include "core/server_url.h"
#include "updates/installation/state_store.h"
#include "updates/reporting/report_key.h"

namespace orv::updates {

namespace {

using Done = std::function<void(Result<QJsonObject>)>;

// Five minutes: a grant with this much time left or less is renewed before the report is sent.
constexpr qint64 kRenewWithinMs = 300'000;
// One day: a grant that expires further ahead than this is refused.
constexpr qint64 kGrantLifetimeMs = 86'400'000;
constexpr qint64 kFirstDelayMs = 60'000;
constexpr qint64 kLongestDelayMs = 21'600'000;
// Bounds the shift in finish. At ten failures 60,000 << 9 is 30,720,000 ms, already above the
// longest delay, so counting on would only risk an overflow.
constexpr int kMaxFailures = 10;
// 2^53 - 1: up to here a double, and so a JSON number read as one, holds each whole number
// exactly.
constexpr double kMaxCounter = 9007199254740991.0;
constexpr qsizetype kMaxReportBytes = 8192;
const QString kGrantPath = QStringLiteral("/api/collectors/update-report-grant");
const QString kReportPath = QStringLiteral("/api/updates/v1/reports");

// A phase outside this list stops the report, while an error code outside the next one is merely
// sent as null.
const QStringList kReportedPhases = {"idle",        "approved",          "downloading", "verifying",
                                     "ready",       "quiescing",         "backing-up",  "applying",
                                     "restarting",  "health-check",      "completed",   "failed",
                                     "rolled-back", "recovery-required", "cancelled"};
const QStringList kReportedErrors = {"check-failed",      "download-failed", "verification-failed",
                                     "install-failed",    "health-failed",   "recovery-required",
                                     "bootstrap-required"};

Error unavailable() { return {"reporting-unavailable", "Update reporting unavailable"}; }

// The validator's normal form, exactly as given: nothing is rewritten on the way.
bool isExactServerUrl(const QString& text) {
    const Result<QUrl> url = validateServerUrl(text, false);
    return url.ok() && url.value().toString(QUrl::FullyEncoded) == text;
}

bool isAcceptedTarget(const QString& target) {
    return target == QLatin1String("windows-x64") || target == QLatin1String("macos-arm64") ||
           target == QLatin1String("macos-x64") || target == QLatin1String(build_info::target);
}

QString newNonce() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(); }

QJsonValue nonEmptyText(const QJsonValue& value) {
    return value.isString() && !value.toString().isEmpty() ? value : QJsonValue(QJsonValue::Null);
}

// Signed messages are arrays because an array keeps the order of its items, so equal values give
// equal bytes.
QByteArray compact(const QJsonArray& array) {
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// The 64 signature bytes become 88 base64 characters; an empty text means that signing failed.
QString signatureText(EVP_PKEY* key, const QJsonArray& message) {
    const QByteArray signature = signMessage(key, compact(message));
    return signature.size() == 64 ? QString::fromLatin1(signature.toBase64()) : QString();
}

}  // namespace

struct Reporter::Impl {
    // The store is built from this->config because the parameter has been moved from by then. This
    // needs config to stay declared before store, as members are initialised in declaration order.
    Impl(Reporter* owner, ReportingConfig config, CredentialStore& credentials,
         CloudTransport& transport)
        : owner(owner),
          config(std::move(config)),
          credentials(credentials),
          transport(transport),
          store(this->config.directory) {}

    void construct();
    void report(const QJsonObject& status, Done done);
    void enroll(const QJsonObject& status, Done done);
    void send(const QJsonObject& status, Done done);
    void finish(Result<QJsonObject> result, Done done);
    bool ensureReportKey();
    bool isValidGrant(const QJsonObject& grant) const;
    bool saveState();

    qint64 now() const { return config.clock(); }
    // Keeps done while a request is out, so that destruction can still answer it.
    void park(Done done) { waiting = std::move(done); }
    // The exchange leaves waiting empty for certain, which a plain move would not; the destructor
    // tests it to see whether a caller is still owed an answer.
    Done unpark() { return std::exchange(waiting, {}); }

    Reporter* owner;
    ReportingConfig config;
    CredentialStore& credentials;
    CloudTransport& transport;
    StateStore store;
    // Holds grant, counter and nonce. Only an empty state lets ensureReportKey make a new key.
    QJsonObject state;
    // Stays false when construct rejects the settings or cannot lock or read the store; report
    // then refuses each call.
    bool configured = false;
    // Set from the start of a report until finish, so waiting has to hold one callback at most.
    bool busy = false;
    QString availability = QStringLiteral("unavailable");
    // Clock time in milliseconds before which report refuses; 0 means no wait.
    qint64 nextAttempt = 0;
    int failures = 0;
    QString keyName;
    SigningKey reportKey;
    QString publicKey;  // the report key's public-key text
    Done waiting;
};

void Reporter::Impl::construct() {
    if (!config.clock) config.clock = currentUtcMs;
    // The lock is tried last, so rejected settings never take it, and the state is read only once
    // it is held.
    if (!isExactServerUrl(config.origin) || config.installId.isEmpty() ||
        !isAcceptedTarget(config.target) || !store.lock().ok()) {
        return;
    }
    keyName = QLatin1String(kReportKeyPrefix) + config.installId;
    Result<QJsonObject> read = store.readState();
    if (!read.ok()) return;
    state = std::move(read.value());
    configured = true;
}

void Reporter::Impl::report(const QJsonObject& status, Done done) {
    // These refusals do not go through finish, which would clear the busy flag of a running report
    // and lengthen the wait.
    if (!configured || busy || now() < nextAttempt) return done(unavailable());
    busy = true;
    // Has to come before the grant is tested: isValidGrant compares the grant with publicKey,
    // which is empty until the key is loaded.
    if (!ensureReportKey()) return finish(unavailable(), std::move(done));
    const QJsonObject grant = state.value("grant").toObject();
    if (isValidGrant(grant) &&
        grant.value("expiresAt").toDouble() - double(now()) > double(kRenewWithinMs)) {
        return send(status, std::move(done));
    }
    enroll(status, std::move(done));
}

bool Reporter::Impl::ensureReportKey() {
    if (reportKey) return true;
    if (credentials.mode(keyName) == QLatin1String("persistent")) {
        const Result<SecureBytes> stored = credentials.read(keyName);
        if (stored.ok()) reportKey = parseSigningKey(stored.value());
        // A stored key that does not read stays as it is: reports signed with it may be on
        // record with the service.
        if (!reportKey) return false;
        publicKey = publicKeyPem(reportKey.get());
        return true;
    }
    // The stored grant names another key: a reporting state never pairs with a new one.
    if (!state.isEmpty()) return false;
    SigningKey made = generateSigningKey();
    SecureBytes pem = signingKeyPem(made.get());
    const Result<QString> written = made && !pem.empty()
                                        ? credentials.write(keyName, std::move(pem))
                                        : Result<QString>(credentialsUnavailableError());
    // A key that is not stored persistently would be gone after a restart while the state still
    // held a grant for it. It is removed again and the report fails.
    if (!written.ok() || written.value() != QLatin1String("persistent")) {
        (void)credentials.remove(keyName);
        return false;
    }
    // The key is taken into use only after it has been stored.
    reportKey = std::move(made);
    publicKey = publicKeyPem(reportKey.get());
    return true;
}

void Reporter::Impl::enroll(const QJsonObject& status, Done done) {
    QString server = config.origin;
    QByteArray token;
    QJsonObject body;
    const Result<QJsonObject> binding =
        config.cloudBinding ? config.cloudBinding() : Result<QJsonObject>(unavailable());
    if (binding.ok()) {
        server = binding.value().value("serverUrl").toString();
        token = binding.value().value("token").toString().toUtf8();
        body = {{"bindingId", binding.value().value("collectorId")},
                {"publicKey", publicKey},
                {"nonce", newNonce()},
                {"timestamp", now()}};
    }
    // Also catches a missing or failed binding, which leaves the token empty.
    if (!isExactServerUrl(server) || token.isEmpty() ||
        body.value("bindingId").toString().isEmpty()) {
        return finish(unavailable(), std::move(done));
    }
    // Covers the label and the four values in this order. The order is part of the signed bytes,
    // so changing it changes what a verifier has to rebuild.
    body.insert("signature",
                signatureText(reportKey.get(), {QLatin1String(kReportGrantLabel),
                                                body.value("bindingId"), body.value("publicKey"),
                                                body.value("nonce"), body.value("timestamp")}));
    // Parked before the request starts, so the answer finds the callback however soon it comes.
    park(std::move(done));
    // The answer may arrive after the reporter is destroyed. The guard is then null and the
    // handler leaves without touching this, as the destructor has already answered the caller.
    QPointer<Reporter> guard(owner);
    transport.request(
        HttpMethod::Post, QUrl(server), kGrantPath, token, body,
        [this, guard, status](Result<QJsonObject> answer) {
            if (!guard) return;
            Done done = unpark();
            if (!answer.ok()) return finish(unavailable(), std::move(done));
            const QJsonObject grant = answer.value().value("grant").toObject();
            if (!isValidGrant(grant)) return finish(unavailable(), std::move(done));
            // The counter belongs to one grant id. A renewed grant with the same id counts on; a
            // new id, or the first grant ever, starts at 0, so its first report carries 1.
            if (grant.value("grantId") != state.value("grant").toObject().value("grantId")) {
                state.insert("counter", 0);
            }
            state.insert("grant", grant);
            if (!saveState()) return finish(unavailable(), std::move(done));
            send(status, std::move(done));
        });
    wipeByteArray(token);
}

bool Reporter::Impl::isValidGrant(const QJsonObject& grant) const {
    const QJsonValue expiresAt = grant.value("expiresAt");
    double expiry = expiresAt.toDouble();
    // A fraction or a value that is not finite becomes 0, as a value that is no number already
    // has, and fails the comparison with the present below.
    if (!std::isfinite(expiry) || std::trunc(expiry) != expiry) expiry = 0;
    const double moment = double(now());
    const QJsonValue owningServer = grant.value("owningServer");
    // Exactly the six members tested here may be present, so an extra one refuses the grant. A
    // missing owningServer is undefined, which is neither null nor a string, and fails too. With
    // the clock at 1,000,000 an expiry of 87,400,000 is the latest accepted.
    return grant.size() == 6 && grant.value("product") == QLatin1String("collector") &&
           grant.value("installId") == config.installId && !publicKey.isEmpty() &&
           grant.value("reportPublicKey") == publicKey && expiresAt.isDouble() && expiry > moment &&
           expiry <= moment + double(kGrantLifetimeMs) && grant.value("grantId").isString() &&
           !grant.value("grantId").toString().isEmpty() &&
           (owningServer.isNull() || owningServer.isString());
}

void Reporter::Impl::send(const QJsonObject& status, Done done) {
    const QJsonObject grant = state.value("grant").toObject();
    const QJsonValue stored = state.value("counter");
    // A missing counter or one of another type reads as -1 and is refused below. The upper bound
    // is exclusive, so that adding one stays within the exact range.
    const double counter = stored.toDouble(-1);
    if (!isValidGrant(grant) || !stored.isDouble() || std::trunc(counter) != counter ||
        counter < 0 || counter >= kMaxCounter) {
        return finish(unavailable(), std::move(done));
    }
    const QJsonObject operation = status.value("operation").toObject();
    QString phase = operation.value("phase").toString();
    // A status without an operation is reported as idle.
    if (phase.isEmpty()) phase = QStringLiteral("idle");
    if (!kReportedPhases.contains(phase)) return finish(unavailable(), std::move(done));
    const QString errorCode = status.value("errorCode").toString();

    // Absent or empty texts are sent as null, so the payload has the same ten members in each
    // report.
    const QJsonObject payload{
        {"product", "collector"},
        {"platform", config.target},
        {"installId", config.installId},
        {"owningServer", grant.value("owningServer")},
        {"installedRelease", nonEmptyText(status.value("installed").toObject().value("releaseId"))},
        {"targetRelease", nonEmptyText(operation.value("releaseId"))},
        {"operationId", nonEmptyText(operation.value("id"))},
        {"stage", phase},
        {"timestamp", now()},
        {"errorCode", kReportedErrors.contains(errorCode) ? QJsonValue(errorCode)
                                                          : QJsonValue(QJsonValue::Null)},
    };
    const qint64 next = qint64(counter) + 1;
    QJsonObject envelope{{"grantId", grant.value("grantId")},
                         {"counter", next},
                         {"nonce", newNonce()},
                         {"payload", payload}};
    QJsonArray message{QLatin1String(kReportLabel), envelope.value("grantId"), next,
                       envelope.value("nonce")};
    // QJsonObject sorts its keys, so the signing order is spelled out here: four leading items and
    // ten payload values. A member added to the payload but not to this list would go out
    // unsigned.
    for (const char* key : {"product", "platform", "installId", "owningServer", "installedRelease",
                            "targetRelease", "operationId", "stage", "timestamp", "errorCode"}) {
        message.append(payload.value(QLatin1String(key)));
    }
    const QString signature = signatureText(reportKey.get(), message);
    if (signature.isEmpty()) return finish(unavailable(), std::move(done));
    envelope.insert("signature", signature);
    const QJsonObject body{{"grant", grant}, {"envelope", envelope}};
    // Tested before the counter moves, so a report that is too large uses up no number.
    if (QJsonDocument(body).toJson(QJsonDocument::Compact).size() > kMaxReportBytes) {
        return finish(unavailable(), std::move(done));
    }
    // Stored before the request leaves: a counter value goes out at most once, whatever
    // happens to the request or the process.
    state.insert("counter", next);
    state.insert("nonce", envelope.value("nonce"));
    // If saving fails nothing is sent, but the counter in memory has moved on. After 7, a failed 8
    // is followed by 9: a number may be skipped, not reused.
    if (!saveState()) return finish(unavailable(), std::move(done));
    park(std::move(done));
    QPointer<Reporter> guard(owner);
    // Goes to the configured origin with an empty token, whereas enroll uses the server and token
    // of the binding.
    transport.request(HttpMethod::Post, QUrl(config.origin), kReportPath, {}, body,
                      [this, guard](Result<QJsonObject> answer) {
                          if (!guard) return;
                          finish(std::move(answer), unpark());
                      });
}

void Reporter::Impl::finish(Result<QJsonObject> result, Done done) {
    // Cleared before done runs, so the callback may start the next report at once.
    busy = false;
    if (result.ok()) {
        availability = QStringLiteral("available");
        failures = 0;
        nextAttempt = 0;
    } else {
        availability = QStringLiteral("unavailable");
        failures = std::min(failures + 1, kMaxFailures);
        // The wait doubles with each failure in a row: 60,000 ms after the first, 120,000 after
        // the second, 15,360,000 after the ninth, then the cap of 21,600,000, which is six hours.
        nextAttempt = now() + std::min(kFirstDelayMs << (failures - 1), kLongestDelayMs);
    }
    // Comes last: no member is used after the callback has run.
    done(std::move(result));
}

bool Reporter::Impl::saveState() { return store.writeState(state).ok(); }

Reporter::Reporter(ReportingConfig config, CredentialStore& credentials, CloudTransport& transport,
                   QObject* parent)
    : QObject(parent),
      impl_(std::make_unique<Impl>(this, std::move(config), credentials, transport)) {
    impl_->construct();
}

Reporter::~Reporter() {
    // A request still out is answered here as stopped; with none out, waiting is empty and nothing
    // is called.
    if (Done done = impl_->unpark()) done(Error{"stopped", "Collector stopped"});
}

void Reporter::report(const QJsonObject& status, std::function<void(Result<QJsonObject>)> done) {
    impl_->report(status, std::move(done));
}

QString Reporter::availability() const { return impl_->availability; }

std::unique_ptr<Reporter> makeUpdateReporter(ReportingConfig config, CredentialStore& credentials,
                                             CloudTransport& transport) {
    return std::make_unique<Reporter>(std::move(config), credentials, transport);
}

}  // namespace orv::updates
