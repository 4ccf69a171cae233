// The local protocol's cost over its socket: a trivial request, a 1 MiB result and the handshake,
// each beside a raw local socket that carries the very same frames without the protocol's work
// (no parsing, checking, dispatch or proofs). Both servers run on one thread of their own, the
// clients on the main thread; only the span from sending to the complete answer is timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include "core/ipc_client.h"
#include "core/ipc_protocol.h"
#include "core/ipc_server.h"
#include "core/platform/ipc_socket_path.h"
#include "core/platform/process_start.h"

namespace {

using Clock = std::chrono::steady_clock;

// Produces the bytes as sent: a four-byte big-endian length followed by the body, which is the
// layout both raw ends take apart below.
QByteArray frameOf(const QJsonObject& object) { return orv::encodeIpcFrame(object).value(); }

// The frames of one conversation, as the real ends would write them.
struct Frames {
    // The first three are the handshake in order: the server's challenge, the client's
    // authenticate, the server's authenticated. The rest are request and response pairs.
    QByteArray challenge;
    QByteArray authenticate;
    QByteArray authenticated;
    QByteArray pingRequest;
    QByteArray pingResponse;
    QByteArray blobRequest;
    QByteArray blobResponse;
};

// The largest result that fits one frame whatever the request's id.
QJsonObject blobResult() {
    // Measures the compact JSON of a response with an empty string and the largest id. A smaller
    // id only makes the envelope shorter, so the limit holds for it too.
    const qsizetype overhead = QJsonDocument(QJsonObject{{"version", 1},
                                                         {"id", orv::kIpcMaxRequestId},
                                                         {"result", QJsonObject{{"d", ""}}}})
                                   .toJson(QJsonDocument::Compact)
                                   .size();
    // Each 'x' takes one byte in UTF-8 and needs no escaping, so the length can be subtracted
    // directly: an overhead of 60 bytes would leave the limit minus 60 characters.
    return {{"d", QString(orv::kIpcMaxFrameBytes - overhead, u'x')}};
}

Frames makeFrames(const orv::SecureBytes& key) {
    // The nonces are drawn once and both proofs are computed over them, so the raw ends can replay
    // identical bytes on every connection with no cryptography in the timed spans.
    const QString serverNonce = orv::makeRandomNonce().value();
    const QString clientNonce = orv::makeRandomNonce().value();
    Frames f;
    f.challenge = frameOf({{"version", 1}, {"type", "challenge"}, {"serverNonce", serverNonce}});
    f.authenticate =
        frameOf({{"version", 1},
                 {"type", "authenticate"},
                 {"serverNonce", serverNonce},
                 {"clientNonce", clientNonce},
                 {"proof", orv::ipcProof(key, "client", serverNonce, clientNonce).value()}});
    f.authenticated =
        frameOf({{"version", 1},
                 {"type", "authenticated"},
                 {"proof", orv::ipcProof(key, "server", serverNonce, clientNonce).value()}});
    // Both requests and both responses use id 1, because the raw ends match bytes and never look
    // at ids.
    f.pingRequest =
        frameOf({{"version", 1}, {"id", 1}, {"method", "ping"}, {"params", QJsonObject{}}});
    f.pingResponse = frameOf({{"version", 1}, {"id", 1}, {"result", QJsonObject{}}});
    f.blobRequest =
        frameOf({{"version", 1}, {"id", 1}, {"method", "blob"}, {"params", QJsonObject{}}});
    f.blobResponse = frameOf({{"version", 1}, {"id", 1}, {"result", blobResult()}});
    return f;
}

// Answers every complete frame with the frame the real server would send for it.
class RawServer {
public:
    // Keeps a reference to the frames, not a copy, so the caller's object must outlive the server
    // and stay unchanged.
    RawServer(const QString& path, const Frames& frames) : frames_(frames) {
        // Access options take effect when listening starts, so this has to precede listen().
        server_.setSocketOptions(QLocalServer::UserAccessOption);
        server_.listen(path);
        // One signal can stand for several waiting connections, so the handler takes them until
        // none is left.
        QObject::connect(&server_, &QLocalServer::newConnection, [this] {
            while (QLocalSocket* socket = server_.nextPendingConnection()) serve(socket);
        });
    }

private:
    void serve(QLocalSocket* socket) {
        socket->setReadBufferSize(orv::kIpcReadBufferBytes);
        // One buffer per connection, owned by the readyRead handler and released with it when the
        // socket is deleted.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            // readyRead follows no frame boundaries: a delivery may hold part of a frame or
            // several. With 30 bytes buffered and a length of 20, one 24-byte frame is taken and 6
            // bytes stay; the loop then tries again and stops when the rest is incomplete.
            while (buffer->size() >= 4) {
                const qsizetype size = 4 + qFromBigEndian<quint32>(buffer->constData());
                if (buffer->size() < size) break;
                const QByteArray frame = buffer->left(size);
                buffer->remove(0, size);
                // Whole frames are compared byte for byte. Whatever is neither authenticate nor
                // the blob request gets the ping response, so a new kind of request needs its own
                // branch here.
                if (frame == frames_.authenticate) {
                    socket->write(frames_.authenticated);
                } else if (frame == frames_.blobRequest) {
                    socket->write(frames_.blobResponse);
                } else {
                    socket->write(frames_.pingResponse);
                }
            }
        });
        // The server speaks first; the raw client waits for this frame before it sends anything.
        socket->write(frames_.challenge);
    }

    QLocalServer server_;
    const Frames& frames_;
};

// Shared by the main and the server thread without a lock. Paths, key and frames are settled
// before the thread starts and only read afterwards; serverLoop is published through the
// semaphore, and peersClosed is atomic because it changes while the benchmarks run.
struct Environment {
    QTemporaryDir scratch;
    QString dataDirectory;
    QString rawPath;
    orv::SecureBytes key;
    Frames frames;
    QThread* serverThread = nullptr;
    QEventLoop* serverLoop = nullptr;
    std::atomic<int> peersClosed{0};
};

Environment* environment = nullptr;

void startServers(Environment& env) {
    QSemaphore listening;
    // Servers and loop are created inside the thread function, so they belong to that thread and
    // their handlers run there.
    env.serverThread = QThread::create([&env, &listening] {
        orv::IpcServer server;
        server.handle(
            "ping", [](const QJsonObject&, orv::IpcServer::Reply reply) { reply(QJsonObject{}); });
        // Built once, outside the handler, so making the large string is not part of any request's
        // time.
        const QJsonObject blob = blobResult();
        server.handle("blob",
                      [&blob](const QJsonObject&, orv::IpcServer::Reply reply) { reply(blob); });
        QObject::connect(&server, &orv::IpcServer::peerClosed, [&env] { ++env.peersClosed; });
        if (!server.listen(env.dataDirectory, env.key).ok()) qFatal("cannot listen");
        RawServer raw(env.rawPath, env.frames);
        QEventLoop loop;
        // Stored before the semaphore is released, so main finds a valid pointer, and both servers
        // listening, once acquire() returns. The loop is a local of the thread and the pointer is
        // good only until the thread ends.
        env.serverLoop = &loop;
        listening.release();
        loop.exec();
    });
    env.serverThread->start();
    listening.acquire();
}

// Latency figures of the timed spans, in microseconds.
void reportLatencies(benchmark::State& state, std::vector<double>& spans) {
    std::sort(spans.begin(), spans.end());
    // Takes the element at the truncated rank: of 100 spans, p50 is index 49 (from 49.5) and p99
    // is index 98 (from 98.01). The empty case is handled first because size() - 1 would wrap
    // around.
    auto at = [&](double q) {
        return spans.empty() ? 0.0 : spans[std::size_t(q * (spans.size() - 1))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.SetItemsProcessed(state.iterations());
}

// Runs the loop until done() holds.
void spin(QEventLoop& loop, const std::function<bool()>& done) {
    while (!done()) loop.processEvents(QEventLoop::WaitForMoreEvents);
}

// A raw client that waits for one whole frame at a time.
class RawClient {
public:
    explicit RawClient(const QString& path) {
        socket_.setReadBufferSize(orv::kIpcReadBufferBytes);
        // Connected before connectToServer(), so the challenge cannot arrive unnoticed.
        QObject::connect(&socket_, &QLocalSocket::readyRead,
                         [this] { buffer_.append(socket_.readAll()); });
        socket_.connectToServer(path);
    }
    void send(const QByteArray& frame) { socket_.write(frame); }
    // Removes exactly one frame and leaves later bytes for the next call. The buffer is examined
    // before any events are processed, so a frame that is already complete returns at once.
    void awaitFrame(QEventLoop& loop) {
        spin(loop, [this] {
            if (buffer_.size() < 4) return false;
            const qsizetype size = 4 + qFromBigEndian<quint32>(buffer_.constData());
            if (buffer_.size() < size) return false;
            buffer_.remove(0, size);
            return true;
        });
    }
    QLocalSocket& socket() { return socket_; }

private:
    QLocalSocket socket_;
    QByteArray buffer_;
};

void authenticatedCall(benchmark::State& state, const char* method) {
    orv::IpcClient client;
    QEventLoop loop;
    bool ready = false;
    QObject::connect(&client, &orv::IpcClient::ready, [&] { ready = true; });
    (void)client.connectTo(environment->dataDirectory, orv::SecureBytes(environment->key));
    // The handshake finishes before the timed loop, so the spans below hold only request and
    // answer.
    spin(loop, [&] { return ready; });
    std::vector<double> spans;
    for (auto _ : state) {
        bool answered = false;
        const auto start = Clock::now();
        // The callback writes to locals by reference. That works because spin() does not return
        // until it has been called, so they are still alive.
        client.call(method, {}, [&](orv::Result<QJsonObject> result) {
            answered = true;
            if (!result.ok()) state.SkipWithError("request failed");
        });
        spin(loop, [&] { return answered; });
        const std::chrono::duration<double> span = Clock::now() - start;
        // Manual timing expects seconds, while the latency list holds microseconds: 0.00005 s is
        // stored as 50.
        state.SetIterationTime(span.count());
        spans.push_back(span.count() * 1e6);
    }
    reportLatencies(state, spans);
}

void rawCall(benchmark::State& state, const QByteArray& request) {
    QEventLoop loop;
    RawClient client(environment->rawPath);
    client.awaitFrame(loop);  // the challenge
    client.send(environment->frames.authenticate);
    // Consumes the authenticated frame; left in the buffer, it would be taken for the answer to
    // the first timed request.
    client.awaitFrame(loop);
    std::vector<double> spans;
    for (auto _ : state) {
        const auto start = Clock::now();
        client.send(request);
        client.awaitFrame(loop);
        const std::chrono::duration<double> span = Clock::now() - start;
        state.SetIterationTime(span.count());
        spans.push_back(span.count() * 1e6);
    }
    reportLatencies(state, spans);
}

void BM_TrivialRequest_Authenticated(benchmark::State& state) { authenticatedCall(state, "ping"); }
void BM_TrivialRequest_RawSocket(benchmark::State& state) {
    rawCall(state, environment->frames.pingRequest);
}
void BM_OneMebibyteResult_Authenticated(benchmark::State& state) {
    authenticatedCall(state, "blob");
}
void BM_OneMebibyteResult_RawSocket(benchmark::State& state) {
    rawCall(state, environment->frames.blobRequest);
}

void BM_Handshake_Authenticated(benchmark::State& state) {
    QEventLoop loop;
    std::vector<double> spans;
    std::vector<double> connectSpans;  // connectTo alone: the directory checks
    for (auto _ : state) {
        orv::IpcClient client;
        // Set on success and on disconnection alike, so a refused handshake ends the wait instead
        // of blocking it forever; ready then tells the two apart.
        bool ended = false;
        bool ready = false;
        QObject::connect(&client, &orv::IpcClient::ready, [&] { ready = ended = true; });
        QObject::connect(&client, &orv::IpcClient::disconnected, [&] { ended = true; });
        const auto start = Clock::now();
        (void)client.connectTo(environment->dataDirectory, orv::SecureBytes(environment->key));
        const std::chrono::duration<double> started = Clock::now() - start;
        // This span is part of the full handshake span below, not an addition to it.
        connectSpans.push_back(started.count() * 1e6);
        spin(loop, [&] { return ended; });
        const std::chrono::duration<double> span = Clock::now() - start;
        if (!ready) {
            state.SkipWithError("handshake failed");
            break;
        }
        state.SetIterationTime(span.count());
        spans.push_back(span.count() * 1e6);
        // Untimed: the server frees the place before the next connection.
        const int expected = environment->peersClosed.load() + 1;
        // The target count was read before closing, so the increment cannot be missed: at 4 closed
        // peers, the loop below waits for 5.
        client.close();
        while (environment->peersClosed.load() < expected) QThread::yieldCurrentThread();
    }
    std::sort(connectSpans.begin(), connectSpans.end());
    // Index size / 2 is the upper middle for an even count: of 4 spans it takes index 2, where the
    // p50 of reportLatencies takes index 1.
    state.counters["connectTo_p50_us"] = connectSpans[connectSpans.size() / 2];
    reportLatencies(state, spans);
}

void BM_Handshake_RawSocket(benchmark::State& state) {
    QEventLoop loop;
    std::vector<double> spans;
    for (auto _ : state) {
        const auto start = Clock::now();
        // Connecting is inside the span, as it is in the authenticated handshake, so the two
        // compare like for like.
        RawClient client(environment->rawPath);
        client.awaitFrame(loop);
        client.send(environment->frames.authenticate);
        client.awaitFrame(loop);
        const std::chrono::duration<double> span = Clock::now() - start;
        state.SetIterationTime(span.count());
        spans.push_back(span.count() * 1e6);
        // Drops the connection at once, outside the span. The raw server keeps no count of peers,
        // so there is nothing to wait for.
        client.socket().abort();
    }
    reportLatencies(state, spans);
}

// With manual time, only what SetIterationTime reports counts, both for the result and for
// choosing the number of iterations.
BENCHMARK(BM_TrivialRequest_Authenticated)->UseManualTime();
BENCHMARK(BM_TrivialRequest_RawSocket)->UseManualTime();
BENCHMARK(BM_OneMebibyteResult_Authenticated)->UseManualTime();
BENCHMARK(BM_OneMebibyteResult_RawSocket)->UseManualTime();
BENCHMARK(BM_Handshake_Authenticated)->UseManualTime();
BENCHMARK(BM_Handshake_RawSocket)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    orv::prepareProcess();
    QCoreApplication app(argc, argv);
    Environment env;
    const QString root = QDir(env.scratch.path()).canonicalPath();
    QDir().mkdir(root + "/run");
    // Owner-only access, 0700, is what the XDG convention requires of a runtime directory.
    QFile::setPermissions(root + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Set before the server thread starts, so both ends see the same value and the environment
    // does not change under a running thread.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(root + "/run"));
    env.dataDirectory = root + "/data";
    env.rawPath = root + "/run/raw-echo";
    QByteArray keyBytes(orv::kIpcKeyBytes, 'k');
    env.key = orv::SecureBytes(keyBytes);
    // The frames must be complete before startServers(), since the raw server reads them from its
    // own thread.
    env.frames = makeFrames(env.key);
    environment = &env;
    startServers(env);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The loop runs on the server thread, so the quit is queued to it and carried out there.
    QMetaObject::invokeMethod(env.serverLoop, &QEventLoop::quit, Qt::QueuedConnection);
    // The thread uses env until it ends, so it is joined before its object is deleted and before
    // env goes out of scope.
    env.serverThread->wait();
    delete env.serverThread;
    return 0;
}
