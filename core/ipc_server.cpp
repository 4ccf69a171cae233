/*
 * Runs the listening end of a local socket protocol in which a client must prove that it knows a
 * shared key before its requests reach handlers registered by name. IpcServer forwards to Impl,
 * which keeps the lock, the key, the method table and the set of peers; an accepted connection
 * becomes a Peer with its own decoder and timers. Bytes go from onReadyRead through the decoder to
 * process, which authenticates first and dispatches afterwards. Handler results and request
 * timeouts both end in deliver, which answers once. Handlers and signal receivers may destroy the
 * server, so weak pointers are checked after such calls.
 */
#include "core/ipc_server.h"

#include <optional>
#include <utility>

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include "core/platform/data_directory_lock.h"
#include "core/platform/ipc_socket_path.h"
#include "core/platform/ownership.h"

namespace orv {

namespace {

// Connections that have not authenticated yet count too. The same number caps the listening
// socket's queue of connections not yet taken.
constexpr int kMaxPeers = 4;

// Carries either "result" or "error", never both, under the id of the request.
QJsonObject responseFor(qint64 id, const Result<QJsonObject>& result) {
    QJsonObject response{{"version", kIpcProtocolVersion}, {"id", id}};
    if (result.ok()) {
        response.insert("result", result.value());
    } else {
        response.insert("error", result.error().toJson());
    }
    return response;
}

}  // namespace

class IpcServer::Impl {
public:
    class Peer;

    Impl(IpcServer* owner, IpcDeadlines deadlines);

    Result<QJsonObject> listen(const QString& directory, const KeyProvider& provider);
    void broadcast(const QString& event, const QJsonObject& params);
    void close();
    void onNewConnection();
    // Sends a handler's result, or the expiry, unless the request was already answered.
    static void deliver(const QPointer<Peer>& peer, qint64 id, Result<QJsonObject> result);

    IpcServer* owner;
    // Released by putting a fresh object in its place, so the pointer is never null and
    // directory() can ask it at any time.
    std::unique_ptr<DataDirectoryLock> lock;
    QLocalServer* server;
    // Stored only as the last step of a successful listen, and wiped by close.
    SecureBytes key;
    QHash<QString, PeerHandler> methods;
    quint64 sessionCounter = 0;
    bool stopping = false;
    // Raw pointers: a peer must leave the set before its deletion is scheduled, as onDisconnected
    // and close see to.
    QSet<Peer*> peers;
    IpcDeadlines deadlines;
};

// One connection, from acceptance to its end. It ends either through onDisconnected or through
// detach; both set ended, and the object itself is deleted later from the event loop.
class IpcServer::Impl::Peer : public QObject {
public:
    Peer(Impl* server, QLocalSocket* socket, quint64 session);

    void onReadyRead();
    void onDisconnected();
    bool send(const QJsonObject& object) { return sendFrame(encodeIpcFrame(object)); }
    // Every failure aborts the connection; the abort may end this peer's life, so callers touch
    // nothing of it after a false answer.
    bool sendFrame(const Result<QByteArray>& frame);
    // Cuts the peer off from its socket and the server without a peerClosed; deleted later.
    void detach();
    void releaseSocket();

    Impl* server;
    QLocalSocket* socket;
    IpcFrameDecoder decoder;
    QString serverNonce;
    QTimer* handshakeTimer;
    // A begun frame must end within the request deadline, or the peer holds its place for ever.
    QTimer* frameTimer;
    bool authenticated = false;
    qint64 lastId = 0;
    quint64 session;
    // Requests still without an answer, each with its expiry timer. Taking the entry out is what
    // gives the right to answer, so an id that is missing here gets nothing more.
    QHash<qint64, QTimer*> pending;
    bool ended = false;

private:
    void process(const QJsonObject& object);
    void authenticate(const QJsonObject& object);
    void dispatch(const QJsonObject& request);
};

IpcServer::Impl::Peer::Peer(Impl* server, QLocalSocket* socket, quint64 session)
    : QObject(server->owner),
      server(server),
      socket(socket),
      handshakeTimer(new QTimer(this)),
      frameTimer(new QTimer(this)),
      session(session) {
    // The QLocalServer owns the sockets it hands out; from here the peer decides how long this one
    // lives.
    socket->setParent(this);
    // Room for one frame of the largest size with its header, 1048576 + 4 = 1048580 bytes. A
    // client that sends faster than it is read has to wait instead of filling memory.
    socket->setReadBufferSize(kIpcReadBufferBytes);
    handshakeTimer->setSingleShot(true);
    connect(socket, &QLocalSocket::disconnected, this, [this] { onDisconnected(); });
    connect(socket, &QLocalSocket::readyRead, this, [this] { onReadyRead(); });
    // The abort raises disconnected, so the clean-up happens in onDisconnected and not here.
    connect(handshakeTimer, &QTimer::timeout, this, [this] { this->socket->abort(); });
    handshakeTimer->start(server->deadlines.handshake);
    frameTimer->setSingleShot(true);
    connect(frameTimer, &QTimer::timeout, this, [this] { this->socket->abort(); });
}

void IpcServer::Impl::Peer::onReadyRead() {
    const QPointer<Peer> self(this);
    // Bytes already buffered do not raise readyRead again, so the loop goes on until the buffer is
    // empty.
    while (!ended && socket->bytesAvailable() > 0) {
        const auto decoded = decoder.feed(socket->read(kIpcReadChunkBytes));
        if (!decoded.ok()) {
            socket->abort();
            return;
        }
        // The timer restarts only when this chunk completed a frame and began another. Otherwise
        // it keeps running, so trickled bytes buy no time: with a 30000 ms deadline, a frame begun
        // at 0 s and fed one byte a second is still cut off at 30 s.
        if (!decoder.holdsPartialFrame()) {
            frameTimer->stop();
        } else if (!decoded.value().isEmpty() || !frameTimer->isActive()) {
            frameTimer->start(server->deadlines.request);
        }
        for (const QJsonValue& value : decoded.value()) {
            process(value.toObject());
            // One chunk can hold several frames, and handling one may end the connection or
            // destroy this peer. self is tested first because the other two tests read members.
            if (!self || ended || socket->state() != QLocalSocket::ConnectedState) return;
        }
    }
}

// Decided anew for each object, so a request that arrives in the same chunk right behind a valid
// proof is already dispatched.
void IpcServer::Impl::Peer::process(const QJsonObject& object) {
    if (authenticated) {
        dispatch(object);
    } else {
        authenticate(object);
    }
}

void IpcServer::Impl::Peer::authenticate(const QJsonObject& object) {
    const QJsonValue echoed = object.value(u"serverNonce");
    // Exactly version, type, serverNonce, clientNonce and proof: the count of five rules out extra
    // members. A failure closes the connection without telling the client why.
    if (object.size() != 5 || !isIpcVersion(object.value(u"version")) ||
        object.value(u"type").toString() != QLatin1String("authenticate") || !echoed.isString() ||
        echoed.toString() != serverNonce) {
        socket->abort();
        return;
    }
    const QString clientNonce = object.value(u"clientNonce").toString();
    if (!verifyIpcProof(server->key, QStringLiteral("client"), serverNonce, clientNonce,
                        object.value(u"proof").toString())) {
        socket->abort();
        return;
    }
    // The server proves itself over the same two nonces; only the role differs from the check
    // above.
    const auto proof = ipcProof(server->key, QStringLiteral("server"), serverNonce, clientNonce);
    if (!proof.ok()) {
        socket->abort();
        return;
    }
    // Set before the answer is sent: if sending aborts the connection, onDisconnected still
    // reports this session through peerClosed.
    authenticated = true;
    handshakeTimer->stop();
    send({{"version", kIpcProtocolVersion}, {"type", "authenticated"}, {"proof", proof.value()}});
}

// The order of the refusals is part of the behaviour: an invalid request costs the connection,
// then come "busy", "stopping" and the unknown method, which are only answered.
void IpcServer::Impl::Peer::dispatch(const QJsonObject& request) {
    if (!validateIpcRequest(request, lastId).ok()) {
        socket->abort();
        return;
    }
    const qint64 id = request.value(u"id").toInteger();
    // Moved on before the refusals below, so the next request is measured against this id even
    // when this one is turned down.
    lastId = id;
    // With eight requests unanswered the ninth is refused. Refused requests never enter pending
    // and so take no place.
    if (pending.size() >= kIpcMaxPendingRequests) {
        send(responseFor(id, Error{"busy", "Too many local requests"}));
        return;
    }
    if (server->stopping) {
        send(responseFor(id, Error{"stopping", "Collector is applying an update"}));
        return;
    }
    // A copy, which keeps the callable alive if the handler replaces its own entry or destroys the
    // server while it runs.
    const PeerHandler handler = server->methods.value(request.value(u"method").toString());
    if (!handler) {
        send(responseFor(id, Error{"method-not-allowed", "Local method is unavailable"}));
        return;
    }

    const QPointer<Peer> self(this);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    // Must come before the handler is called: a handler that replies at once would otherwise find
    // no entry in deliver, and its answer would be dropped.
    pending.insert(id, timer);
    connect(timer, &QTimer::timeout, this, [self, id] {
        deliver(self, id, Error{"timeout", "Local request timed out"});
    });
    timer->start(server->deadlines.request);

    // Holds only a weak pointer and the id, so a handler may keep it beyond the life of the
    // connection; a late call then does nothing.
    const Reply reply = [self, id](Result<QJsonObject> result) {
        deliver(self, id, std::move(result));
    };
    // The handler may close or destroy the server: nothing of this peer is touched afterwards.
    try {
        handler(session, request.value(u"params").toObject(), reply);
    } catch (const Error& error) {
        // If the handler had already replied before it threw, its entry is gone and deliver drops
        // this second answer.
        reply(error);
    } catch (...) {
        reply(Error{"internal", "Local request failed"});
    }
}

bool IpcServer::Impl::Peer::sendFrame(const Result<QByteArray>& frame) {
    // A client that does not read is cut off once its backlog would pass the limit: with 2000000
    // bytes waiting, a frame of 97152 bytes still fits, one of 97153 aborts. The frame is tested
    // first because its value exists only on success.
    if (!frame.ok() || socket->state() != QLocalSocket::ConnectedState ||
        socket->bytesToWrite() + frame.value().size() > kIpcMaxPendingOutputBytes) {
        socket->abort();
        return false;
    }
    return socket->write(frame.value()) == frame.value().size();
}

void IpcServer::Impl::Peer::onDisconnected() {
    if (ended) return;
    ended = true;
    handshakeTimer->stop();
    frameTimer->stop();
    for (QTimer* timer : std::as_const(pending)) timer->stop();
    pending.clear();
    // Gives the place free before peerClosed is emitted.
    server->peers.remove(this);
    const bool reported = authenticated;
    const quint64 number = session;
    const QPointer<IpcServer> owner(server->owner);
    releaseSocket();
    deleteLater();
    // A receiver may close or destroy the server; this peer is done with by now.
    if (reported && owner) emit owner->peerClosed(number);
}

void IpcServer::Impl::Peer::detach() {
    ended = true;
    handshakeTimer->stop();
    frameTimer->stop();
    for (QTimer* timer : std::as_const(pending)) timer->stop();
    pending.clear();
    // Must come before the abort, whose disconnected signal would otherwise lead into
    // onDisconnected.
    socket->disconnect(this);
    socket->abort();
    releaseSocket();
    deleteLater();
}

void IpcServer::Impl::Peer::releaseSocket() {
    // We may be inside one of the socket's own notifications, and a receiver of peerClosed may
    // destroy the server with its children: the socket goes later, and alone.
    socket->disconnect(this);
    socket->setParent(nullptr);
    socket->deleteLater();
}

IpcServer::Impl::Impl(IpcServer* owner, IpcDeadlines deadlines)
    : owner(owner),
      lock(std::make_unique<DataDirectoryLock>()),
      server(new QLocalServer(owner)),
      deadlines(deadlines) {
    server->setSocketOptions(QLocalServer::UserAccessOption);
    server->setMaxPendingConnections(kMaxPeers);
    QObject::connect(server, &QLocalServer::newConnection, owner, [this] { onNewConnection(); });
}

// The lock comes first, and each later failure gives it back, so a failed call leaves the
// directory free for another attempt.
Result<QJsonObject> IpcServer::Impl::listen(const QString& directory, const KeyProvider& provider) {
    const auto acquired = lock->acquire(directory, false);
    if (!acquired.ok()) return acquired.error();
    // From here on the directory as the lock reports it is used, not the caller's spelling, so
    // key, socket path and endpoint name refer to the same place.
    const QString locked = acquired.value().value("directory").toString();
    auto release = [this] { lock = std::make_unique<DataDirectoryLock>(); };

    std::optional<Result<SecureBytes>> provided;
    try {
        // An exception from the provider must not escape with the lock still held; it becomes an
        // "authentication" error.
        provided.emplace(provider(locked));
    } catch (...) {
        release();
        return Error{"authentication", "Local installation secret unavailable"};
    }
    if (!provided->ok()) {
        release();
        return provided->error();
    }
    SecureBytes given = std::move(*provided).value();
    provided.reset();
    if (given.size() != std::size_t(kIpcKeyBytes)) {
        given.clear();
        release();
        return Error{"authentication", "Invalid local installation secret"};
    }

    const auto path = ipcSocketPath(locked);
    // Only our own leftover socket is cleared, and only now that the lock says nobody serves it.
    if (!path.ok() || !removeStaleIpcSocket(path.value()) || !server->listen(path.value())) {
        given.clear();
        release();
        return Error{"endpoint", "Cannot open local collector endpoint"};
    }
    key = std::move(given);
    return QJsonObject{{"directory", locked}, {"endpoint", ipcEndpointName(locked)}};
}

void IpcServer::Impl::onNewConnection() {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
        if (peers.size() >= kMaxPeers || !verifyPipePeer(socket->socketDescriptor(), true).ok()) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Numbers start at 1 and go on counting after a close, so a session number is not reused
        // during the server's life.
        auto* peer = new Peer(this, socket, ++sessionCounter);
        peers.insert(peer);
        const auto nonce = makeRandomNonce();
        if (!nonce.ok()) {
            // The peer is already connected to the socket's signals, so this abort also takes it
            // out of the set; nothing is left to undo here.
            socket->abort();
            continue;
        }
        peer->serverNonce = nonce.value();
        peer->send({{"version", kIpcProtocolVersion},
                    {"type", "challenge"},
                    {"serverNonce", peer->serverNonce}});
    }
}

void IpcServer::Impl::deliver(const QPointer<Peer>& peer, qint64 id, Result<QJsonObject> result) {
    if (!peer || peer->ended) return;
    // Gives a null pointer for an id that is not pending, which is how the loser of reply against
    // timeout, or a repeated reply, is recognised.
    QTimer* timer = peer->pending.take(id);
    if (timer == nullptr) return;
    timer->stop();
    // Not deleted directly, because on expiry this runs inside the timer's own timeout signal.
    timer->deleteLater();
    peer->send(responseFor(id, result));
}

void IpcServer::Impl::broadcast(const QString& event, const QJsonObject& params) {
    const Result<QByteArray> frame =
        encodeIpcFrame({{"version", kIpcProtocolVersion}, {"event", event}, {"params", params}});
    // Sending can abort a peer, which leaves the set and may close the server under us.
    QList<QPointer<Peer>> targets;
    for (Peer* peer : std::as_const(peers)) targets.append(peer);
    for (const QPointer<Peer>& peer : targets) {
        // Tested at each turn, since sending to an earlier peer may have ended this one.
        if (!peer || peer->ended || !peer->authenticated) continue;
        peer->sendFrame(frame);
    }
}

// Can be called again, as the destructor does after an explicit close: the second call finds no
// peers. Registered methods and the stopping flag stay.
void IpcServer::Impl::close() {
    server->close();
    const QSet<Peer*> taken = std::exchange(peers, {});
    for (Peer* peer : taken) peer->detach();
    key.clear();
    // Comes last, so whoever takes the lock next finds this endpoint already closed.
    lock = std::make_unique<DataDirectoryLock>();
}

IpcServer::IpcServer(QObject* parent) : IpcServer(IpcDeadlines{}, parent) {}

IpcServer::IpcServer(IpcDeadlines deadlines, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>(this, deadlines)) {}

IpcServer::~IpcServer() { impl_->close(); }

Result<QJsonObject> IpcServer::listenWithKeyProvider(const QString& directory,
                                                     KeyProvider provider) {
    return impl_->listen(directory, provider);
}

Result<QJsonObject> IpcServer::listen(const QString& directory, SecureBytes key) {
    // std::function needs a callable that can be copied; sharing the key lets the lambda be copied
    // without duplicating the secret.
    auto held = std::make_shared<SecureBytes>(std::move(key));
    auto result = impl_->listen(
        directory, [held](const QString&) -> Result<SecureBytes> { return std::move(*held); });
    // Wipes the key when the provider was never asked, for example because the lock was refused.
    held->clear();
    return result;
}

// Registering a name again replaces the earlier handler, whichever overload set it.
void IpcServer::handle(const QString& method, Handler handler) {
    impl_->methods.insert(
        method, [handler = std::move(handler)](quint64, const QJsonObject& params, Reply reply) {
            handler(params, std::move(reply));
        });
}

void IpcServer::handleWithPeer(const QString& method, PeerHandler handler) {
    impl_->methods.insert(method, std::move(handler));
}

void IpcServer::handle(const QString& method, const QObject* context, Handler handler,
                       Guard guard) {
    handleWithPeer(
        method, context,
        [handler = std::move(handler)](quint64, const QJsonObject& params, Reply reply) {
            handler(params, std::move(reply));
        },
        std::move(guard));
}

void IpcServer::handleWithPeer(const QString& method, const QObject* context, PeerHandler handler,
                               Guard guard) {
    impl_->methods.insert(method, [context = QPointer<const QObject>(context),
                                   handler = std::move(handler), guard = std::move(guard)](
                                      quint64 session, const QJsonObject& params, Reply reply) {
        if (!context) return reply(guard.gone);
        try {
            // reply is passed as a copy, so it can still be used in the catch blocks below. They
            // run before those in dispatch, so the guard's fallback takes the place of "internal".
            handler(session, params, reply);
        } catch (const Error& error) {
            reply(error);
        } catch (...) {
            reply(guard.fallback);
        }
    });
}

void IpcServer::broadcast(const QString& event, const QJsonObject& params) {
    impl_->broadcast(event, params);
}

// Requests already handed to handlers are still answered; only new ones are refused.
void IpcServer::setStopping() { impl_->stopping = true; }

void IpcServer::close() { impl_->close(); }

QString IpcServer::directory() const { return impl_->lock->directory(); }

}  // namespace orv
