/*
 * Runs one HTTPS GET at a time and passes its response on in a fixed order: headers to be judged,
 * then body pieces, then a single completion. The reply's signals share one State object, kept
 * alive by the lambdas connected to them. readyRead drains the body, while TLS errors, the
 * deadline and cancel merely abort the reply. An abort makes Qt emit finished as well, so finish()
 * is the one place where a sent request is reported to its caller.
 */
#include "updates/client/https_transport.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

namespace orv::updates {

namespace {

constexpr qint64 kReadSize = 65536;
const QString kTransitionsPath = QStringLiteral("/api/updates/v1/transitions");

// Both are in milliseconds. A transferTimeoutMs of 0 leaves Qt's silence timer unset; deadlineMs
// counts from the sending of the request.
struct Limits {
    int transferTimeoutMs;
    int deadlineMs;
};

// The catalogue matches by prefix, the transitions by the exact path, so a longer path under the
// transitions gets the long limits.
bool isMetadataPath(const QString& path) {
    return path.startsWith(QLatin1String("/api/updates/v1/catalog/")) || path == kTransitionsPath;
}

// A metadata request has no silence limit of its own: the precise deadline bounds all of it,
// where Qt's coarse transfer timer could end it up to 5% early.
Limits limitsFor(const QUrl& url) {
    // Metadata has 5 seconds in all; other paths may stay silent for 30 seconds and last 30
    // minutes.
    return isMetadataPath(url.path()) ? Limits{0, 5000} : Limits{30000, 1800000};
}

Error requestFailed(const QString& code) { return {code, "Update request failed"}; }

// NotYet means no status code has arrived, so the caller waits; Refused makes it abort.
enum class Headers { Passed, NotYet, Refused };

}  // namespace

struct HttpsTransport::State {
    bool headersChecked = false;
    bool failed = false;
    bool finished = false;
    QUrl url;
    int status = 0;
    HeadersCallback onHeaders;
    ChunkCallback onChunk;
    DoneCallback onDone;
};

struct HttpsTransport::Impl {
    // Owned here, not by the QObject tree, so the destructor decides when it goes.
    QNetworkAccessManager* network = new QNetworkAccessManager;
    QPointer<QNetworkReply> reply;

    ~Impl() { delete network; }

    // Judges the headers once and remembers the verdict. Later calls only read `failed` again, so
    // a failure set afterwards, such as a chunk the caller refused, turns Passed into Refused.
    static Headers checkHeaders(State& state, QNetworkReply* reply) {
        if (state.headersChecked) return state.failed ? Headers::Refused : Headers::Passed;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 0) return Headers::NotYet;
        state.headersChecked = true;
        state.status = status;
        HeaderMap headers;
        for (const auto& [name, value] : reply->rawHeaderPairs())
            headers.insert(name.toLower(), value);
        const bool redirected =
            reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid();
        // Any other status, such as 304 or 409, fails without onHeaders being called; the status
        // is kept for finish to choose the error code.
        if ((status == 200 || status == 206) && !redirected && state.onHeaders) {
            state.failed = !state.onHeaders(status, headers);
        } else {
            state.failed = true;
        }
        return state.failed ? Headers::Refused : Headers::Passed;
    }

    static void abort(QNetworkReply* reply) {
        if (!reply->isFinished()) reply->abort();
    }

    // Runs on each readyRead and once more from finish, so bytes that came in with the end of the
    // reply still reach the caller.
    static void drain(State& state, QNetworkReply* reply) {
        const Headers headers = checkHeaders(state, reply);
        if (headers == Headers::Refused) return abort(reply);
        if (headers == Headers::NotYet) return;
        // Once failed, nothing more reaches the caller, also from bytes still buffered.
        while (!state.failed && reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(kReadSize);
            if (chunk.isEmpty()) break;
            if (!state.onChunk || !state.onChunk(chunk)) {
                // Set before the abort, which can emit finished at once: finish must already see
                // the failure.
                state.failed = true;
                return abort(reply);
            }
        }
    }

    void finish(const std::shared_ptr<State>& state, QNetworkReply* reply) {
        if (state->finished) return;
        state->finished = true;
        drain(*state, reply);
        const bool success = checkHeaders(*state, reply) == Headers::Passed && !state->failed &&
                             reply->error() == QNetworkReply::NoError;
        // Cleared before the completion runs, so that callback may start the next get on this
        // transport.
        if (this->reply == reply) this->reply = nullptr;
        reply->disconnect();
        reply->deleteLater();
        DoneCallback done = std::move(state->onDone);
        state->onDone = nullptr;
        // Dropping these before the completion releases whatever they captured.
        state->onHeaders = nullptr;
        state->onChunk = nullptr;
        if (!done) return;
        if (success) return done(QJsonObject());
        // A 409 on a catalogue path stays "verification-failed", as do a timeout, a cancel and a
        // TLS error.
        const bool bootstrap = state->url.path() == kTransitionsPath && state->status == 409;
        done(requestFailed(bootstrap ? "bootstrap-required" : "verification-failed"));
    }
};

HttpsTransport::HttpsTransport(QObject* parent) : QObject(parent), impl(std::make_unique<Impl>()) {}

HttpsTransport::~HttpsTransport() {
    if (QNetworkReply* reply = impl->reply) {
        // Nothing of this request may reach its caller any more.
        reply->disconnect();
        // Aborting emits finished, which is why the connections had to go first.
        Impl::abort(reply);
    }
}

void HttpsTransport::get(const QUrl& url, qint64 offset, const QByteArray& etag,
                         HeadersCallback onHeaders, ChunkCallback onChunk, DoneCallback onDone) {
    // A second get during a transfer is refused here too; the running transfer goes on untouched.
    if (impl->reply || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        !url.userInfo().isEmpty() || url.hasFragment() || offset < 0) {
        const DoneCallback done = std::move(onDone);
        onHeaders = nullptr;
        onChunk = nullptr;
        if (done) done(requestFailed("check-failed"));
        return;
    }
    const Limits limits = limitsFor(url);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    if (limits.transferTimeoutMs > 0) request.setTransferTimeout(limits.transferTimeoutMs);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(tls);
    // The bytes are hashed as they arrive: no content coding may change them on the way.
    request.setRawHeader("Accept-Encoding", "identity");
    // With offset 1000 the header is "bytes=1000-". If-Range lets the server send the whole entity
    // with 200 when the tag no longer matches, so onHeaders must tell 200 from 206.
    if (offset > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + "-");
        request.setRawHeader("If-Range", etag);
    }

    QNetworkReply* reply = impl->network->get(request);
    impl->reply = reply;
    // Qt stops reading from the socket while this buffer is full, so a slow consumer does not make
    // a large artifact pile up in memory.
    reply->setReadBufferSize(kReadSize);

    auto state = std::make_shared<State>();
    state->url = url;
    state->onHeaders = std::move(onHeaders);
    state->onChunk = std::move(onChunk);
    state->onDone = std::move(onDone);
    Impl* owner = impl.get();
    connect(reply, &QIODevice::readyRead, this, [state, reply] { Impl::drain(*state, reply); });
    connect(reply, &QNetworkReply::sslErrors, this, [state, reply] {
        state->failed = true;
        Impl::abort(reply);
    });
    connect(reply, &QNetworkReply::finished, this,
            [owner, state, reply] { owner->finish(state, reply); });

    // Owned by the reply and destroyed with it. If it fires between finish and that deletion,
    // abort skips the finished reply.
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    deadline->setTimerType(Qt::PreciseTimer);
    connect(deadline, &QTimer::timeout, this, [state, reply] {
        state->failed = true;
        Impl::abort(reply);
    });
    deadline->start(limits.deadlineMs);
}

// The completion can run before this returns, because the abort emits finished directly.
void HttpsTransport::cancel() {
    if (QNetworkReply* reply = impl->reply) Impl::abort(reply);
}

}  // namespace orv::updates
