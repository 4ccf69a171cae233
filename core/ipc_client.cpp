/*
 * Drives one local socket connection through a challenge, a proof and then requests, responses and
 * events. Bytes pass from onReadyRead through the frame decoder to process, which picks a handler
 * by step_. A call takes an id and a timer, waits in queued_, moves to pending_ when its frame is
 * to be written, and ends by response, timeout or close. Callbacks and signals may re-enter or
 * delete the client, so state is settled before they run, and generation_ tells a later connection
 * from the one a function began with. connectTo must come first, and calls are accepted only after
 * ready.
 */
#include "core/ipc_client.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>
#include <vector>

#include <QHash>
#include <QJsonArray>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include "core/platform/ipc_socket_path.h"
#include "core/platform/ownership.h"

namespace orv {

namespace {

// Bounds timedOut_. The 65th remembered timeout pushes out the oldest id, and a response to that
// id then closes the connection as unknown.
constexpr std::size_t kMaxRememberedTimeouts = 64;

Error disconnectedError() { return {"disconnected", "Local collector connection closed"}; }

// The id of a response as an integer, or -1.
qint64 responseId(const QJsonValue& value) {
    if (!value.isDouble()) return -1;
    const double number = value.toDouble();
    // Refuses fractions such as 1.5, negatives and ids past the maximum before the conversion.
    // Both -1 and 0 fail the id > 0 test in processResponse, so neither can match a call.
    if (!std::isfinite(number) || std::trunc(number) != number || number < 0 ||
        number > double(kIpcMaxRequestId)) {
        return -1;
    }
    return value.toInteger();
}

}  // namespace

class IpcClient::Impl {
public:
    // The timer is a child of the client and is released with deleteLater, because expire runs
    // inside that timer's own timeout signal.
    struct PendingCall {
        Callback callback;
        QTimer* timer = nullptr;
    };
    // Beyond the server's limit of calls in flight a call waits here, its frame and deadline
    // already made, until an earlier one ends.
    struct QueuedCall {
        quint64 id = 0;
        QByteArray frame;
        PendingCall call;
    };

    Impl(IpcClient* owner, IpcDeadlines deadlines);

    Result<QJsonObject> connectTo(const QString& directory, SecureBytes key);
    void call(const QString& method, const QJsonObject& params, Callback callback);
    void close();

private:
    void onConnected();
    void onReadyRead();
    void process(const QJsonObject& object);
    void processChallenge(const QJsonObject& object);
    void processAuthenticated(const QJsonObject& object);
    void processEvent(const QJsonObject& object);
    void processResponse(const QJsonObject& object);
    void expire(quint64 id);
    // Sends queued calls, oldest first, while fewer than the server's limit are in flight.
    void sendQueued();
    bool send(const QJsonObject& object);
    bool sendFrame(const QByteArray& frame);
    // Socket notifications can arrive inside connectToServer; closing then would emit
    // disconnected before connectTo has returned.
    void closeSoon();

    IpcClient* owner_;
    QLocalSocket* socket_;
    QTimer* handshakeTimer_;
    SecureBytes key_;
    IpcFrameDecoder decoder_;
    QString serverNonce_;
    QString clientNonce_;
    bool open_ = false;
    bool authenticated_ = false;
    // 0 waits for the challenge, 1 for the server's proof, and 2 takes events and responses.
    qint32 step_ = 0;
    // Restarts at 0 with each connection, so the first call gets id 1. An id is used up even if
    // its request turns out invalid.
    quint64 lastId_ = 0;
    QHash<quint64, PendingCall> pending_;
    std::deque<QueuedCall> queued_;
    // Ids that expired after being sent. One late response to each is dropped quietly instead of
    // closing the connection.
    std::deque<quint64> timedOut_;

    IpcDeadlines deadlines_;
    // Set once onConnected has checked the peer; until then onReadyRead leaves arriving bytes in
    // the socket.
    bool peerVerified_ = false;
    bool connecting_ = false;
    bool closeWanted_ = false;
    // Raised by each connection attempt that gets past the checks, so a value saved before a
    // callback no longer matches after a reconnect.
    quint64 generation_ = 0;

    friend class IpcClient;
};

IpcClient::Impl::Impl(IpcClient* owner, IpcDeadlines deadlines)
    : owner_(owner),
      socket_(new QLocalSocket(owner)),
      handshakeTimer_(new QTimer(owner)),
      deadlines_(deadlines) {
    socket_->setReadBufferSize(kIpcReadBufferBytes);
    handshakeTimer_->setSingleShot(true);
    QObject::connect(handshakeTimer_, &QTimer::timeout, owner_, [this] { close(); });
    QObject::connect(socket_, &QLocalSocket::connected, owner_, [this] { onConnected(); });
    QObject::connect(socket_, &QLocalSocket::readyRead, owner_, [this] { onReadyRead(); });
    QObject::connect(socket_, &QLocalSocket::disconnected, owner_, [this] { closeSoon(); });
    QObject::connect(socket_, &QLocalSocket::errorOccurred, owner_, [this] { closeSoon(); });
}

// A refusal returns an error with the key cleared and emits no signal. Once open_ is set, failure
// is reported through disconnected instead.
Result<QJsonObject> IpcClient::Impl::connectTo(const QString& directory, SecureBytes key) {
    if (open_) {
        key.clear();
        return Error{"busy", "Local connection is already open"};
    }
    if (key.size() != std::size_t(kIpcKeyBytes)) {
        key.clear();
        return Error{"authentication", "Invalid local installation secret"};
    }
    const auto checked = ensurePrivateDirectory(directory, false);
    if (!checked.ok()) {
        key.clear();
        return checked.error();
    }
    // The endpoint comes from the directory text that the check returned, not from the caller's
    // spelling.
    const auto path = ipcClientSocketPath(checked.value().value("directory").toString());
    if (!path.ok()) {
        key.clear();
        return path.error();
    }

    key_ = std::move(key);
    decoder_.reset();
    lastId_ = 0;
    // Must be set before connectToServer: onConnected can run inside that call and does nothing
    // while open_ is false.
    open_ = true;
    step_ = 0;
    peerVerified_ = false;
    const quint64 generation = ++generation_;
    // One deadline covers connecting, challenge and proof together; it is stopped by a verified
    // proof or by close.
    handshakeTimer_->start(deadlines_.handshake);

    connecting_ = true;
    closeWanted_ = false;
    socket_->connectToServer(path.value(), QIODevice::ReadWrite);
    connecting_ = false;
    if (closeWanted_) {
        // The zero timer lets connectTo return first. The generation check keeps this delayed
        // close from hitting a connection opened in the meantime.
        QTimer::singleShot(0, owner_, [this, generation] {
            if (generation_ == generation) close();
        });
    }
    return QJsonObject{{"connecting", true}};
}

void IpcClient::Impl::closeSoon() {
    if (connecting_) {
        closeWanted_ = true;
        return;
    }
    close();
}

void IpcClient::Impl::onConnected() {
    if (!open_) return;
    // The server must be our own user in our session before we read or send a byte.
    if (!verifyPipePeer(socket_->socketDescriptor(), false).ok()) {
        closeSoon();
        return;
    }
    peerVerified_ = true;
}

void IpcClient::Impl::onReadyRead() {
    const QPointer<IpcClient> guard(owner_);
    const quint64 generation = generation_;
    // A 100-byte object takes at least two turns, one for its length header and one for its body.
    // Each turn therefore yields at most one object, and the loop looks at the connection state
    // again before the next frame.
    while (open_ && peerVerified_ && socket_->bytesAvailable() > 0) {
        // Up to the end of the current frame only: events queued while the owner's loop was busy
        // may be many more than one read may complete.
        const auto decoded = decoder_.feed(
            socket_->read(std::min(decoder_.bytesToNextBoundary(), kIpcReadChunkBytes)));
        if (!decoded.ok()) {
            close();
            return;
        }
        for (const QJsonValue& value : decoded.value()) {
            process(value.toObject());
            // A callback or signal receiver may have closed, reconnected or deleted the client.
            if (!guard || !open_ || generation_ != generation) return;
        }
    }
}

void IpcClient::Impl::process(const QJsonObject& object) {
    // Checked ahead of the step, so a version mismatch ends the connection during the handshake as
    // well as after it.
    if (!isIpcVersion(object.value(u"version"))) {
        close();
        return;
    }
    switch (step_) {
        case 0:
            processChallenge(object);
            return;
        case 1:
            processAuthenticated(object);
            return;
        default:
            // The presence of event alone picks the handler. A mix of version, event and id passes
            // the count of three there but fails for want of a params object.
            if (object.contains(u"event")) {
                processEvent(object);
            } else {
                processResponse(object);
            }
    }
}

void IpcClient::Impl::processChallenge(const QJsonObject& object) {
    // The three members are version, type and serverNonce. A malformed nonce is not caught here;
    // it makes ipcProof fail below, which closes too.
    if (object.size() != 3 || object.value(u"type").toString() != QLatin1String("challenge")) {
        close();
        return;
    }
    serverNonce_ = object.value(u"serverNonce").toString();
    const auto nonce = makeRandomNonce();
    if (!nonce.ok()) {
        close();
        return;
    }
    clientNonce_ = nonce.value();
    const auto proof = ipcProof(key_, QStringLiteral("client"), serverNonce_, clientNonce_);
    if (!proof.ok()) {
        close();
        return;
    }
    // Advanced before the write, so that whatever object is handled next is taken as the server's
    // proof.
    step_ = 1;
    if (!send({{"version", kIpcProtocolVersion},
               {"type", "authenticate"},
               {"serverNonce", serverNonce_},
               {"clientNonce", clientNonce_},
               {"proof", proof.value()}})) {
        close();
    }
}

void IpcClient::Impl::processAuthenticated(const QJsonObject& object) {
    // The server's proof covers the same two nonces under the role "server", so the client's own
    // proof sent back does not pass.
    if (object.size() != 3 || object.value(u"type").toString() != QLatin1String("authenticated") ||
        !verifyIpcProof(key_, QStringLiteral("server"), serverNonce_, clientNonce_,
                        object.value(u"proof").toString())) {
        close();
        return;
    }
    // All state is final before ready is emitted, since a receiver may call, close or delete the
    // client at once. The key and nonces serve only the handshake and are dropped here.
    handshakeTimer_->stop();
    step_ = 2;
    authenticated_ = true;
    key_.clear();
    serverNonce_.clear();
    clientNonce_.clear();
    emit owner_->ready();
}

void IpcClient::Impl::processEvent(const QJsonObject& object) {
    const QJsonValue event = object.value(u"event");
    const QJsonValue params = object.value(u"params");
    if (object.size() != 3 || !event.isString() ||
        event.toString().size() > kIpcMaxEventNameLength || !params.isObject()) {
        close();
        return;
    }
    // Nothing after the emit touches the client; onReadyRead finds out whether the receiver closed
    // or deleted it.
    emit owner_->notification(event.toString(), params.toObject());
}

void IpcClient::Impl::processResponse(const QJsonObject& object) {
    const qint64 id = responseId(object.value(u"id"));
    const QJsonValue result = object.value(u"result");
    const QJsonValue error = object.value(u"error");
    // If result and error are both present beside the version, three members leave no room for an
    // id, so such a response ends in the close at the bottom.
    if (object.size() != 3 || !(result.isObject() || error.isObject())) {
        close();
        return;
    }
    if (id > 0) {
        const QPointer<IpcClient> guard(owner_);
        const quint64 generation = generation_;
        const auto found = pending_.find(quint64(id));
        if (found != pending_.end()) {
            // The call leaves pending_ before its callback runs. Otherwise a callback that closes
            // the client would have the same call failed a second time as disconnected.
            PendingCall call = std::move(found.value());
            pending_.erase(found);
            call.timer->stop();
            call.timer->deleteLater();
            if (error.isObject()) {
                const QJsonObject fields = error.toObject();
                call.callback(
                    Error{fields.value(u"code").toString(), fields.value(u"message").toString()});
            } else {
                call.callback(result.toObject());
            }
            // The callback may have closed, reconnected or deleted the client.
            if (guard && open_ && generation_ == generation) sendQueued();
            return;
        }
        const auto late = std::find(timedOut_.begin(), timedOut_.end(), quint64(id));
        if (late != timedOut_.end()) {
            timedOut_.erase(late);
            return;
        }
    }
    // Reached by an id that was never sent, was already answered, or has dropped out of timedOut_.
    // The two ends no longer agree, so the connection ends.
    close();
}

void IpcClient::Impl::call(const QString& method, const QJsonObject& params, Callback callback) {
    if (!authenticated_) {
        callback(Error{"authentication", "Local collector is not authenticated"});
        return;
    }
    const quint64 id = ++lastId_;
    const QJsonObject request{{"version", kIpcProtocolVersion},
                              {"id", qint64(id)},
                              {"method", method},
                              {"params", params}};
    // Passing id - 1 as the previous id makes the order check succeed: the first call compares 1
    // with 0. What remains is the test of the method name and the id's upper bound.
    const auto valid = validateIpcRequest(request, qint64(id - 1));
    const auto frame = valid.ok() ? encodeIpcFrame(request) : Result<QByteArray>(valid.error());
    if (!frame.ok()) {
        // A bad method name, an exhausted id range and an oversized frame all give this one error,
        // and the connection stays open.
        callback(Error{"invalid-request", "Invalid local request"});
        return;
    }
    // The deadline counts from the call, however long it waits in the queue.
    auto* timer = new QTimer(owner_);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, owner_, [this, id] { expire(id); });
    timer->start(deadlines_.request);
    // Queued even when there is room to send, which keeps calls in order; sendQueued takes it out
    // again at once if no limit holds it back.
    queued_.push_back(QueuedCall{id, frame.value(), PendingCall{std::move(callback), timer}});
    sendQueued();
}

void IpcClient::Impl::sendQueued() {
    while (!queued_.empty() && pending_.size() < kIpcMaxPendingRequests) {
        QueuedCall next = std::move(queued_.front());
        queued_.pop_front();
        // Entered before the write, so that if the write fails, close finds this call in pending_
        // and fails it along with the rest.
        pending_.insert(next.id, std::move(next.call));
        if (!sendFrame(next.frame)) {
            close();
            return;
        }
    }
}

void IpcClient::Impl::expire(quint64 id) {
    const auto waiting = std::find_if(queued_.begin(), queued_.end(),
                                      [id](const QueuedCall& queued) { return queued.id == id; });
    if (waiting != queued_.end()) {
        // Never sent: no late answer can come for it.
        PendingCall call = std::move(waiting->call);
        queued_.erase(waiting);
        call.timer->deleteLater();
        call.callback(Error{"timeout", "Local request timed out"});
        // A queued call held no place among those in flight, so its end lets no other call go out.
        return;
    }
    const auto found = pending_.find(id);
    if (found == pending_.end()) return;
    PendingCall call = std::move(found.value());
    pending_.erase(found);
    if (timedOut_.size() == kMaxRememberedTimeouts) timedOut_.pop_front();
    timedOut_.push_back(id);
    call.timer->deleteLater();
    const QPointer<IpcClient> guard(owner_);
    const quint64 generation = generation_;
    call.callback(Error{"timeout", "Local request timed out"});
    if (guard && open_ && generation_ == generation) sendQueued();
}

bool IpcClient::Impl::send(const QJsonObject& object) {
    const auto frame = encodeIpcFrame(object);
    return frame.ok() && sendFrame(frame.value());
}

bool IpcClient::Impl::sendFrame(const QByteArray& frame) {
    if (socket_->state() != QLocalSocket::ConnectedState) return false;
    // Counts what the socket has not yet written. A server that stops reading thus makes the send
    // fail, and the callers then close, instead of letting the buffer grow without bound.
    if (socket_->bytesToWrite() + frame.size() > kIpcMaxPendingOutputBytes) return false;
    return socket_->write(frame) == frame.size();
}

void IpcClient::Impl::close() {
    // A repeated or nested close stops here, so one opened connection gives one disconnected
    // signal.
    if (!open_) return;
    const bool wasReady = authenticated_;
    // Cleared first: the abort below reports disconnected synchronously and must find us closed.
    open_ = false;
    authenticated_ = false;
    step_ = 0;
    peerVerified_ = false;
    handshakeTimer_->stop();
    // What a verified connection already queued (a last cancellation, say) still goes out, as far
    // as the socket takes it without waiting.
    if (wasReady && socket_->state() == QLocalSocket::ConnectedState) socket_->flush();
    socket_->abort();
    key_.clear();
    serverNonce_.clear();
    clientNonce_.clear();
    decoder_.reset();
    // Both containers are emptied before the first callback, so a callback that re-enters the
    // client finds no old calls. Calls in flight fail first, in the hash's unspecified order, then
    // the queued ones, oldest first.
    std::vector<PendingCall> calls;
    calls.reserve(std::size_t(pending_.size()) + queued_.size());
    for (PendingCall& call : pending_) calls.push_back(std::move(call));
    for (QueuedCall& queued : queued_) calls.push_back(std::move(queued.call));
    pending_.clear();
    queued_.clear();
    timedOut_.clear();
    for (const PendingCall& call : calls) {
        call.timer->stop();
        call.timer->deleteLater();
    }
    // A callback may delete the client: from here on only locals are touched.
    const QPointer<IpcClient> guard(owner_);
    for (const PendingCall& call : calls) call.callback(disconnectedError());
    if (guard) emit guard->disconnected();
}

IpcClient::IpcClient(QObject* parent) : IpcClient(IpcDeadlines{}, parent) {}

IpcClient::IpcClient(IpcDeadlines deadlines, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>(this, deadlines)) {}

IpcClient::~IpcClient() {
    // Runs while impl_ still exists, because the remaining callbacks and the disconnected signal
    // may reach back into the client.
    impl_->close();
    // The destructor may run inside one of the socket's own notifications.
    QLocalSocket* socket = impl_->socket_;
    // Cut off from the client and its parent, the socket can neither signal a destroyed object nor
    // be deleted among its children; deleteLater frees it from the event loop.
    socket->disconnect(this);
    socket->setParent(nullptr);
    socket->deleteLater();
}

Result<QJsonObject> IpcClient::connectTo(const QString& directory, SecureBytes key) {
    return impl_->connectTo(directory, std::move(key));
}

bool IpcClient::isReady() const { return impl_->authenticated_; }

void IpcClient::call(const QString& method, const QJsonObject& params, Callback callback) {
    impl_->call(method, params, std::move(callback));
}

void IpcClient::close() { impl_->close(); }

}  // namespace orv
