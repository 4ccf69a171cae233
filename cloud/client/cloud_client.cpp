/*
 * Sends one HTTP request at a time to the cloud and turns the reply into a JSON object or an
 * error. The sending calls lead to requestBytes, which refuses bad input before anything reaches
 * the network, then ties the reply, a timer and the caller's completion together in a shared
 * Pending record. Headers, body data, the time-out and the end of the reply all work on that
 * record, and the first to end it goes through Impl::finish. Refusals call the completion before
 * the sending call returns.
 */
#include "cloud/client/cloud_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

#include "core/server_url.h"

namespace orv {

namespace {

// 8 * 1024 * 1024 bytes, the 8 MiB named in the request-too-large message; a body of exactly this
// size still passes.
constexpr qsizetype kBodyLimit = 8388608;
constexpr qsizetype kUpdateStatusLimit = 8192;
const QString kUpdateStatusPath = QStringLiteral("/api/collectors/update-status");
const QString kUpdateTargetPath = QStringLiteral("/api/collectors/update-target");
const QString kSupportAccessPath = QStringLiteral("/api/printer-support/access");
const char kSupportRequestProperty[] = "supportRequestId";

Error invalidRequest() { return {"invalid-request", "Invalid cloud request"}; }
Error tooLarge() { return {"response-too-large", "Cloud response exceeds its allowed size"}; }
Error networkFailure() { return {"network", "Cloud connection failed"}; }
Error invalidResponse() { return {"invalid-response", "Invalid cloud response"}; }
Error stopped() { return {"stopped", "Collector stopped"}; }

qint64 responseCap(const QString& path) {
    if (path == kUpdateTargetPath) return 4107;
    // This path also matches the prefix below, so it must be tested first: after the prefix it
    // would be capped at 16384 bytes instead of 262144.
    if (path == QLatin1String("/api/printer-support/catalog")) return 262144;
    if (path.startsWith(QLatin1String("/api/printer-support/"))) return 16384;
    return 2097152;
}

int timeoutMs(const QString& path) {
    return path == kUpdateTargetPath || path == kUpdateStatusPath ? 5000 : 20000;
}

bool hasLineBreak(QByteArrayView bytes) { return bytes.contains('\r') || bytes.contains('\n'); }

// The HTTP status is looked at before the reply's own error, because Qt reports an error for 4xx
// and 5xx replies too. A 404 thus becomes "http-404" instead of "network", and an unfollowed 302
// becomes "http-302".
Result<QJsonObject> mapReply(QNetworkReply* reply, const QByteArray& buffer) {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 200 && status <= 299) {
        // The status arrives with the headers, so the connection can still break during the body;
        // a cut-off body must not be parsed as an answer.
        if (reply->error() != QNetworkReply::NoError) return networkFailure();
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(buffer, &parseError);
        if (parseError.error != QJsonParseError::NoError) return invalidResponse();
        if (document.isObject()) return document.object();
        // Callers get an object in either case: a reply of [1,2] becomes {"items":[1,2]}.
        if (document.isArray()) return QJsonObject{{"items", document.array()}};
        return invalidResponse();
    }
    // Without an HTTP response the attribute is unset and toInt gives 0.
    if (status == 0) return networkFailure();
    const QString code = QStringLiteral("http-%1").arg(status);
    if (status == 401) return Error{code, "Authentication expired or invalid. Authenticate again."};
    if (status == 403) {
        return Error{code, "Cloud access was denied. Check the user's permissions and try again."};
    }
    return Error{code, "Cloud request failed"};
}

// One request, shared by its three handlers (data, time-out, end); finished makes the
// completion run once among them.
struct Pending {
    QByteArray buffer;
    CloudTransport::Completion done;
    bool finished = false;
    QPointer<QNetworkReply> reply;
    QPointer<QTimer> timer;
    qint64 cap = 0;
};

}  // namespace

struct CloudClient::Impl {
    CloudClient* owner;
    bool allowLoopbackHttp;
    QNetworkAccessManager* network;
    // Not null means busy; requestBytes refuses a second request while it is set.
    QPointer<QNetworkReply> running;
    // The signal handlers own the record; this weak pointer only lets the destructor find it while
    // it lives.
    std::weak_ptr<Pending> runningPending;
    bool destroying = false;

    Impl(CloudClient* client, bool loopback)
        : owner(client), allowLoopbackHttp(loopback), network(new QNetworkAccessManager(client)) {}

    // Ends a request in a fixed order. The flag is set and the handlers are disconnected before
    // abort, because abort emits finished and would otherwise enter them again.
    void finish(const std::shared_ptr<Pending>& pending, Result<QJsonObject> result) {
        if (pending->finished) return;
        pending->finished = true;
        if (pending->timer) pending->timer->stop();
        if (QNetworkReply* reply = pending->reply) {
            QObject::disconnect(reply, nullptr, owner, nullptr);
            if (running == reply) running = nullptr;
            if (!reply->isFinished()) reply->abort();
            // This can run inside one of the reply's own signals, so the reply is deleted later
            // from the event loop; its timer is a child and goes with it.
            reply->deleteLater();
        }
        pending->buffer = QByteArray();
        // Idle again before done runs, so done may start the next request.
        CloudTransport::Completion done = std::move(pending->done);
        pending->done = nullptr;
        if (done) done(std::move(result));
    }

    // Answers true when the request finished here.
    bool checkSize(const std::shared_ptr<Pending>& pending) {
        if (pending->finished) return true;
        QNetworkReply* reply = pending->reply;
        if (!reply) return false;
        // A reply without a Content-Length gives 0 here, so only the bytes counted below can end
        // it.
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (announced > pending->cap) {
            finish(pending, tooLarge());
            return true;
        }
        // Reads up to one byte past the cap, which is enough to notice an overrun. With a cap of
        // 16384 and 16000 bytes held, room is 385; a full read makes 16385 and the request fails,
        // while a body of exactly 16384 passes.
        const qint64 room = pending->cap - pending->buffer.size() + 1;
        // An aborted reply is closed already and has nothing more to give.
        if (room > 0 && reply->isOpen()) pending->buffer.append(reply->read(room));
        if (pending->buffer.size() > pending->cap) {
            finish(pending, tooLarge());
            return true;
        }
        return false;
    }
};

CloudClient::CloudClient(bool allowLoopbackHttp, QObject* parent)
    : QObject(parent), impl(std::make_unique<Impl>(this, allowLoopbackHttp)) {}

CloudClient::~CloudClient() {
    // A caller that outlives the client still gets its answer.
    impl->destroying = true;
    if (std::shared_ptr<Pending> pending = impl->runningPending.lock()) {
        impl->finish(pending, stopped());
    }
    // Deleted by hand while impl still exists. Left to the QObject base, the manager and its
    // replies would go only after impl, to which the handlers hold a plain pointer.
    delete impl->network;
}

void CloudClient::request(HttpMethod method, const QUrl& server, const QString& path,
                          const QByteArray& token, const QJsonObject& body, Completion done) {
    const QByteArray bytes = method == HttpMethod::Post
                                 ? QJsonDocument(body).toJson(QJsonDocument::Compact)
                                 : QByteArray();
    requestBytes(method, server, path, token, bytes, std::move(done), QString());
}

void CloudClient::postUpdateStatus(const QUrl& server, const QByteArray& token,
                                   const QJsonObject& status, const QString& installedChannel,
                                   Completion done) {
    const QByteArray bytes = QJsonDocument(status).toJson(QJsonDocument::Compact);
    if (impl->destroying) return done(stopped());
    if (bytes.size() > kUpdateStatusLimit ||
        (!installedChannel.isEmpty() && installedChannel != QLatin1String("stable") &&
         installedChannel != QLatin1String("preview"))) {
        return done(Error{"invalid-request", "Invalid update status"});
    }
    requestBytes(HttpMethod::Post, server, kUpdateStatusPath, token, bytes, std::move(done),
                 installedChannel);
}

void CloudClient::cancelSupportRequest(const QString& requestId) {
    QNetworkReply* reply = impl->running;
    if (!reply) return;
    const QVariant carried = reply->property(kSupportRequestProperty);
    // Replies for other paths carry no property, so isValid keeps an empty requestId from matching
    // them. The abort emits finished, and that handler answers the caller.
    if (carried.isValid() && carried.toString() == requestId) reply->abort();
}

void CloudClient::postBytes(const QUrl& server, const QString& path, const QByteArray& token,
                            const QByteArray& body, Completion done) {
    requestBytes(HttpMethod::Post, server, path, token, body, std::move(done), QString());
}

void CloudClient::requestBytes(HttpMethod method, const QUrl& server, const QString& path,
                               const QByteArray& token, const QByteArray& body, Completion done,
                               const QString& installedChannel) {
    if (impl->destroying) return done(stopped());
    Result<QUrl> normalized =
        validateServerUrl(server.toString(QUrl::FullyEncoded), impl->allowLoopbackHttp);
    if (!normalized.ok()) return done(normalized.error());
    // The path is appended to the server text below, so without its leading slash it could run on
    // into the host or port. A line break in the token could start another header line.
    if (!path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1String("//")) ||
        hasLineBreak(path.toUtf8()) || hasLineBreak(token)) {
        return done(invalidRequest());
    }
    if (body.size() > kBodyLimit) {
        return done(Error{"request-too-large", "Cloud request exceeds 8 MiB"});
    }
    // Refused, not queued. The check comes after the others, so a malformed request is reported as
    // such even while another one runs.
    if (impl->running) return done(Error{"busy", "Another cloud request is running"});

    QNetworkRequest request(
        QUrl(normalized.value().toString(QUrl::FullyEncoded) + path, QUrl::TolerantMode));
    request.setRawHeader("Content-Type", "application/json");
    if (path == kUpdateStatusPath && !installedChannel.isEmpty()) {
        request.setRawHeader("X-Harborlamp-Installed-Channel", installedChannel.toUtf8());
    }
    if (!token.isEmpty()) request.setRawHeader("Authorization", "Bearer " + token);
    // A redirect comes back as its own status and ends as an error, so the token is not carried on
    // to another address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // No cookies: the client sends only the headers above.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(tls);

    QNetworkReply* reply = method == HttpMethod::Post ? impl->network->post(request, body)
                                                      : impl->network->get(request);
    impl->running = reply;
    if (path == kSupportAccessPath) {
        // Only the encoded body reaches this point, so the id is read back from it for
        // cancelSupportRequest; an id that is not a string is kept as an empty one.
        const QJsonValue id = QJsonDocument::fromJson(body).object().value("requestId");
        reply->setProperty(kSupportRequestProperty, id.isString() ? id.toString() : QString());
    }

    auto pending = std::make_shared<Pending>();
    pending->done = std::move(done);
    pending->reply = reply;
    pending->cap = responseCap(path);
    impl->runningPending = pending;
    // Qt stops taking data from the network when its buffer is full, which bounds memory; the
    // extra byte leaves checkSize something to detect.
    reply->setReadBufferSize(pending->cap + 1);

    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    // A coarse timer may fire up to 5% early.
    timer->setTimerType(Qt::PreciseTimer);
    pending->timer = timer;
    Impl* state = impl.get();
    // Headers count as arriving data: an announced size over the cap ends the request before
    // any of the body is read.
    connect(reply, &QNetworkReply::metaDataChanged, this,
            [state, pending] { state->checkSize(pending); });
    connect(reply, &QIODevice::readyRead, this, [state, pending] { state->checkSize(pending); });
    connect(timer, &QTimer::timeout, this, [state, pending] {
        state->finish(pending, Error{"timeout", "Cloud request timed out"});
    });
    // Reads what is still buffered before mapping the reply; if that already exceeds the cap,
    // checkSize has answered and nothing is left to do.
    connect(reply, &QNetworkReply::finished, this, [state, pending, reply] {
        if (state->checkSize(pending)) return;
        state->finish(pending, mapReply(reply, pending->buffer));
    });
    // Started once and not restarted by arriving data, so it limits the whole exchange and also
    // ends a reply that trickles in slowly.
    timer->start(timeoutMs(path));
}

}  // namespace orv
