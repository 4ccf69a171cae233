// The client against a scripted server in this process, which does what the real server never
// would.
#include <gtest/gtest.h>

#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QPointer>

#include "core/ipc_client.h"
#include "core/tests/ipc_test_support.h"

namespace {

using namespace std::chrono_literals;
using orv::Error;
using orv::IpcClient;
using orv::SecureBytes;
using orv::test::frameOf;
using orv::test::waitUntil;

// One connection at a time at the endpoint of the scratch data directory.
class ScriptedServer {
public:
    // Complete answers properly, Silent accepts the connection but sends no challenge, and
    // WrongProof signs with a random key.
    enum class Handshake { Complete, Silent, WrongProof };

    ScriptedServer(const QString& path, const SecureBytes& key, Handshake handshake)
        : key_(key), handshake_(handshake) {
        server_.setSocketOptions(QLocalServer::UserAccessOption);
        EXPECT_TRUE(server_.listen(path));
        QObject::connect(&server_, &QLocalServer::newConnection, [this] { accept(); });
    }

    // Without a peer the message is dropped silently, so a test has to be connected before it
    // sends.
    void send(const QJsonObject& object) {
        if (peer_) peer_->write(frameOf(object));
    }
    void respond(qint64 id, const QJsonObject& result = {}) {
        send({{"version", 1}, {"id", id}, {"result", result}});
    }
    // The requests received, consumed.
    QList<QJsonObject> takeRequests() {
        // The server shares the test's thread, so its sockets are read only when events are
        // processed. A single call may therefore return just some of the requests on their way.
        QCoreApplication::processEvents();
        return std::exchange(frames_.objects, {});
    }
    QList<qint64> takeIds() {
        QList<qint64> ids;
        for (const QJsonObject& r : takeRequests()) ids.append(r.value("id").toInteger());
        return ids;
    }
    bool peerGone() const { return !peer_ || peer_->state() != QLocalSocket::ConnectedState; }

private:
    // A new connection replaces the earlier peer and starts with an empty frame buffer, so half a
    // frame from the old one cannot spoil the new handshake.
    void accept() {
        peer_ = server_.nextPendingConnection();
        frames_ = {};
        authenticated_ = false;
        QObject::connect(peer_, &QLocalSocket::readyRead, [this, peer = peer_] {
            // Data that still arrives on a replaced connection is ignored, as the frames now
            // belong to the newer peer.
            if (peer != peer_) return;
            frames_.feed(peer_->readAll());
            // The first frame of a connection is taken as the client's half of the handshake.
            // Requests that came with it stay in the list for takeRequests.
            if (!authenticated_ && !frames_.objects.isEmpty()) finishHandshake();
        });
        if (handshake_ == Handshake::Silent) return;
        serverNonce_ = orv::makeRandomNonce().value();
        send({{"version", 1}, {"type", "challenge"}, {"serverNonce", serverNonce_}});
    }
    void finishHandshake() {
        const QJsonObject message = frames_.objects.takeFirst();
        // The nonces are the right ones in both cases, so the key is the only thing wrong with a
        // forged proof.
        const SecureBytes key = handshake_ == Handshake::WrongProof ? orv::test::randomKey() : key_;
        const auto proof =
            orv::ipcProof(key, "server", serverNonce_, message.value("clientNonce").toString());
        authenticated_ = true;
        send({{"version", 1}, {"type", "authenticated"}, {"proof", proof.value()}});
    }

    QLocalServer server_;
    SecureBytes key_;
    Handshake handshake_;
    QPointer<QLocalSocket> peer_;
    orv::test::FrameSplitter frames_;
    QString serverNonce_;
    bool authenticated_ = false;
};

// What a call's callback received, and whether it came before call returned.
struct Outcome {
    // Empty until the callback has run, which keeps a call still waiting apart from one that
    // failed.
    std::optional<orv::Result<QJsonObject>> result;
    int completions = 0;
    bool synchronous = false;
    bool returned = false;
    bool errorIs(const QString& code, const QString& message) const {
        return result && !result->ok() && result->error() == Error{code, message};
    }
};

// Counts the signals of every client made here and collects its events. The counters belong to the
// fixture and not to a client, so tests with several clients reset them or compare with an earlier
// value.
class IpcClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory is open to its owner only.
        ASSERT_TRUE(QDir().mkdir(scratch.dataDirectory(),
                                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    std::unique_ptr<IpcClient> makeClient(orv::IpcDeadlines deadlines = {}) {
        auto client = std::make_unique<IpcClient>(deadlines);
        // isReady turns true exactly as ready is emitted and false as disconnected is.
        QObject::connect(client.get(), &IpcClient::ready, [this, raw = client.get()] {
            ++readies;
            EXPECT_TRUE(raw->isReady());
        });
        QObject::connect(client.get(), &IpcClient::disconnected, [this, raw = client.get()] {
            ++disconnects;
            EXPECT_FALSE(raw->isReady());
        });
        QObject::connect(client.get(), &IpcClient::notification,
                         [this](const QString& event, const orv::Json& params) {
                             events.append({event, params});
                         });
        return client;
    }
    std::unique_ptr<ScriptedServer> makeServer(
        ScriptedServer::Handshake handshake = ScriptedServer::Handshake::Complete) {
        return std::make_unique<ScriptedServer>(scratch.socketPath(), key, handshake);
    }
    bool connectAndWait(IpcClient& client) {
        // Compares with the earlier count so that the same client can connect again within a test.
        const int before = readies;
        if (!client.connectTo(scratch.dataDirectory(), SecureBytes(key)).ok()) return false;
        return waitUntil([&] { return readies > before; });
    }
    // Starts a call and records its outcome in the returned slot.
    std::shared_ptr<Outcome> call(IpcClient& client, const QString& method,
                                  const QJsonObject& params = {}) {
        // Shared with the callback, which may run long after this function has returned or while
        // the client is being closed.
        auto outcome = std::make_shared<Outcome>();
        client.call(method, params, [outcome](orv::Result<QJsonObject> result) {
            ++outcome->completions;
            outcome->result = std::move(result);
            // returned is set only after client.call comes back, so a callback that runs inside
            // the call sees it false and is marked synchronous.
            outcome->synchronous = !outcome->returned;
        });
        outcome->returned = true;
        return outcome;
    }

    orv::test::IpcScratch scratch;
    SecureBytes key = orv::test::randomKey();
    int readies = 0;
    int disconnects = 0;
    QList<std::pair<QString, orv::Json>> events;
};

TEST_F(IpcClientTest, ConnectRefusals) {
    auto client = makeClient();
    const QString missing = scratch.root() + "/missing";
    EXPECT_EQ(client->connectTo(missing, SecureBytes(key)).error().code, "local-ownership");
    // A refused connect must not create the directory it was given.
    EXPECT_FALSE(QFileInfo::exists(missing));
    EXPECT_EQ(client->connectTo(scratch.dataDirectory(), SecureBytes(QByteArray(31, 'k'))).error(),
              (Error{"authentication", "Invalid local installation secret"}));

    auto server = makeServer();
    ASSERT_TRUE(client->connectTo(scratch.dataDirectory(), SecureBytes(key)).ok());
    // connectTo returns before the handshake is done, and a second attempt in that time is already
    // refused as busy.
    EXPECT_FALSE(client->isReady());
    EXPECT_EQ(client->connectTo(scratch.dataDirectory(), SecureBytes(key)).error(),
              (Error{"busy", "Local connection is already open"}));
    EXPECT_TRUE(waitUntil([&] { return readies == 1; }));
    EXPECT_TRUE(client->isReady());
    EXPECT_EQ(disconnects, 0);
}

TEST_F(IpcClientTest, UnfinishedOrForgedHandshakeEndsWithoutReady) {
    for (auto handshake :
         {ScriptedServer::Handshake::Silent, ScriptedServer::Handshake::WrongProof}) {
        auto server = makeServer(handshake);
        // The short handshake deadline is what ends the silent server's connection within the
        // test's wait.
        auto client = makeClient({.handshake = 200ms, .request = 30s});
        ASSERT_TRUE(client->connectTo(scratch.dataDirectory(), SecureBytes(key)).ok());
        EXPECT_TRUE(waitUntil([&] { return disconnects == 1; }));
        EXPECT_EQ(readies, 0);
        disconnects = 0;
    }
    // Nobody listening: the attempt ends later, not inside connectTo.
    auto client = makeClient();
    ASSERT_TRUE(client->connectTo(scratch.dataDirectory(), SecureBytes(key)).ok());
    EXPECT_EQ(disconnects, 0);
    EXPECT_TRUE(waitUntil([&] { return disconnects == 1; }));
}

TEST_F(IpcClientTest, CallsRefusedAtOnceQueuedBeyondEightAndIdsOfAConnection) {
    auto server = makeServer();
    auto client = makeClient();
    // Made before any connection, so it takes no number from the connection opened below.
    EXPECT_TRUE(
        call(*client, "a")->errorIs("authentication", "Local collector is not authenticated"));
    ASSERT_TRUE(connectAndWait(*client));

    // Refused requests that were numbered still use up their id.
    for (const auto& [method, params] : std::vector<std::pair<QString, QJsonObject>>{
             {"Bad", {}}, {"a", {{"p", QString(1048576, u'x')}}}}) {
        const auto refused = call(*client, method, params);
        // The refusal reaches the callback before call returns, without a round trip to the
        // server.
        EXPECT_TRUE(refused->synchronous);
        EXPECT_TRUE(refused->errorIs("invalid-request", "Invalid local request"));
    }
    std::vector<std::shared_ptr<Outcome>> eight;
    for (int i = 0; i < 8; ++i) eight.push_back(call(*client, "a", {{"i", i}}));
    // Beyond the server's limit a call waits, numbered, until an earlier one ends.
    const auto ninth = call(*client, "a");
    // The two refused calls used ids 1 and 2, the eight sent ones have 3 to 10, and this one waits
    // as 11.
    EXPECT_FALSE(ninth->result.has_value());

    QList<qint64> ids;
    // Requests may arrive over several polls and each poll consumes them, so the ids are added up
    // until all eight are there.
    waitUntil([&] {
        ids += server->takeIds();
        return ids.size() == 8;
    });
    EXPECT_EQ(ids, (QList<qint64>{3, 4, 5, 6, 7, 8, 9, 10}));
    // Answering one request frees a slot, and only then does id 11 reach the server.
    server->respond(3, {{"id", 3}});
    ASSERT_TRUE(waitUntil([&] {
        ids += server->takeIds();
        return ids.size() == 9;
    }));
    EXPECT_EQ(ids.back(), 11);
    // Skips id 3, which is already answered; a second response to it would match no request and
    // close the connection.
    for (qint64 id : ids.mid(1)) server->respond(id, {{"id", id}});
    ASSERT_TRUE(waitUntil([&] { return ninth->result.has_value(); }));
    EXPECT_EQ(eight.front()->result->value(), (QJsonObject{{"id", 3}}));
    EXPECT_EQ(ninth->result->value(), (QJsonObject{{"id", 11}}));

    client->close();
    ASSERT_TRUE(connectAndWait(*client));
    call(*client, "a");
    QList<qint64> after;
    waitUntil([&] {
        after += server->takeIds();
        return !after.isEmpty();
    });
    // Numbering starts again at 1 with each connection.
    EXPECT_EQ(after, (QList<qint64>{1}));
}

TEST_F(IpcClientTest, LateResponsesAreIgnoredOnceAndOnlyForTheLast64Timeouts) {
    auto server = makeServer();
    auto client = makeClient({.handshake = 30s, .request = 50ms});
    ASSERT_TRUE(connectAndWait(*client));

    const auto timedOut = call(*client, "a");
    ASSERT_TRUE(waitUntil([&] { return timedOut->result.has_value(); }));
    EXPECT_TRUE(timedOut->errorIs("timeout", "Local request timed out"));
    // Late by now, as request 1 has timed out. The client must swallow it and stay usable, which
    // the next call proves.
    server->respond(1);
    const auto later = call(*client, "a");
    server->respond(2, {{"n", 2}});
    ASSERT_TRUE(waitUntil([&] { return later->result.has_value(); }));
    EXPECT_EQ(later->result->value(), (QJsonObject{{"n", 2}}));
    server->respond(1);  // a second late response for the same id
    EXPECT_TRUE(waitUntil([&] { return disconnects == 1; }));

    ASSERT_TRUE(connectAndWait(*client));
    // Nine batches make 8 × 8 + 1 = 65 calls. With at most eight at a time none has to queue, and
    // waiting for the last of a batch lets all of it time out. The new connection numbers them 1
    // to 65, so the last timeout pushes id 1 out of the 64 remembered and leaves 2 to 65.
    for (int batch = 0; batch < 9; ++batch) {
        std::vector<std::shared_ptr<Outcome>> calls;
        for (int i = 0; i < 8 && batch * 8 + i < 65; ++i) calls.push_back(call(*client, "a"));
        ASSERT_TRUE(waitUntil([&] { return calls.back()->result.has_value(); }));
    }
    server->respond(2);  // still remembered: ignored
    // To the client this is now a response to no request, which closes the connection.
    server->respond(1);  // forgotten after 64 newer timeouts
    EXPECT_TRUE(waitUntil([&] { return disconnects == 2; }));
}

TEST_F(IpcClientTest, AQueuedCallsDeadlineCountsFromTheCall) {
    auto server = makeServer();
    auto client = makeClient({.handshake = 30s, .request = 200ms});
    ASSERT_TRUE(connectAndWait(*client));
    // The control call is made as the first slot frees, before the queued call is sent: were the
    // queued call's deadline counted from its sending, it would end after the control's.
    QStringList ended;
    // These eight fill every slot and are never answered, so they end by timeout after about 200
    // ms. The first one's callback makes the control call, which runs out at about 400 ms. The
    // queued call was made at the start, so its own 200 ms are over well before that.
    for (int i = 0; i < 8; ++i) {
        client->call("a", {}, [&, i](orv::Result<QJsonObject>) {
            if (i == 0) {
                client->call("a", {}, [&](orv::Result<QJsonObject> result) {
                    EXPECT_EQ(result.error().code, "timeout");
                    ended.append("control");
                });
            }
        });
    }
    // The ninth call, which finds all slots taken and has to queue.
    client->call("a", {}, [&](orv::Result<QJsonObject> result) {
        EXPECT_TRUE(!result.ok() &&
                    result.error() == (Error{"timeout", "Local request timed out"}));
        ended.append("queued");
    });
    ASSERT_TRUE(waitUntil([&] { return ended.size() == 2; }, 30000));
    EXPECT_EQ(ended, (QStringList{"queued", "control"}));
    EXPECT_EQ(disconnects, 0);
}

TEST_F(IpcClientTest, MalformedServerMessagesCloseTheClient) {
    // 64 characters is the longest event name accepted; one more closes the connection.
    const QString longest(64, u'e');
    struct Case {
        const char* name;
        QJsonObject message;
        bool closes;
    };
    // Where a case uses id 1 it matches the pending call made below, so the client has to object
    // to the rest of the message. Id 7 matches no call at all.
    const std::vector<Case> cases = {
        {"event named with 64 characters",
         {{"version", 1}, {"event", longest}, {"params", QJsonObject{{"a", 1}}}},
         false},
        {"event named with 65 characters",
         {{"version", 1}, {"event", longest + "e"}, {"params", QJsonObject{}}},
         true},
        {"event params not an object", {{"version", 1}, {"event", "x"}, {"params", 3}}, true},
        {"event with a fourth key",
         {{"version", 1}, {"event", "x"}, {"params", QJsonObject{}}, {"id", 1}},
         true},
        {"response to no request", {{"version", 1}, {"id", 7}, {"result", QJsonObject{}}}, true},
        {"response of version 2", {{"version", 2}, {"id", 1}, {"result", QJsonObject{}}}, true},
        {"response with a string result", {{"version", 1}, {"id", 1}, {"result", "x"}}, true},
        {"response with both members",
         {{"version", 1}, {"id", 1}, {"result", QJsonObject{}}, {"error", QJsonObject{}}},
         true},
    };
    auto server = makeServer();
    for (const auto& c : cases) {
        // Every case needs a fresh client, because most of the messages close the connection and
        // the pending call must have id 1 again.
        auto client = makeClient();
        disconnects = 0;
        events.clear();
        ASSERT_TRUE(connectAndWait(*client)) << c.name;
        const auto pending = call(*client, "a");
        server->send(c.message);
        if (c.closes) {
            EXPECT_TRUE(waitUntil([&] { return disconnects == 1; })) << c.name;
            // Closing because of a bad message fails the waiting call as well, so no caller is
            // left without an answer.
            EXPECT_TRUE(pending->errorIs("disconnected", "Local collector connection closed"));
        } else {
            EXPECT_TRUE(waitUntil([&] { return events.size() == 1; })) << c.name;
            EXPECT_EQ(events.front(), std::make_pair(longest, orv::Json{{"a", 1}}));
            EXPECT_EQ(disconnects, 0);
        }
    }
}

TEST_F(IpcClientTest, ServerErrorsReachTheCallback) {
    auto server = makeServer();
    auto client = makeClient();
    ASSERT_TRUE(connectAndWait(*client));
    // The first call of the connection, hence id 1 in the server's reply. The server's code and
    // message must reach the callback unchanged.
    const auto refused = call(*client, "a");
    server->send({{"version", 1},
                  {"id", 1},
                  {"error", QJsonObject{{"code", "stopping"},
                                        {"message", "Collector is applying an update"}}}});
    ASSERT_TRUE(waitUntil([&] { return refused->result.has_value(); }));
    EXPECT_TRUE(refused->errorIs("stopping", "Collector is applying an update"));
}

TEST_F(IpcClientTest, ClosingFailsEveryPendingCallOnce) {
    auto server = makeServer();
    auto client = makeClient();
    ASSERT_TRUE(connectAndWait(*client));
    // Eight in flight and four queued.
    std::vector<std::shared_ptr<Outcome>> calls;
    for (int i = 0; i < 12; ++i) calls.push_back(call(*client, "a"));
    client->close();
    // No events are processed after close, so all twelve callbacks must have run before it
    // returned, the queued ones included.
    for (const auto& c : calls) {
        EXPECT_TRUE(c->errorIs("disconnected", "Local collector connection closed"));
        EXPECT_EQ(c->completions, 1);
    }
    EXPECT_EQ(disconnects, 1);
    // Closing a closed client is allowed and emits no second disconnected.
    client->close();
    EXPECT_EQ(disconnects, 1);
    EXPECT_TRUE(waitUntil([&] { return server->peerGone(); }));

    // Destroyed with calls pending, the first of whose callbacks deletes the client itself.
    ASSERT_TRUE(connectAndWait(*client));
    int failed = 0;
    // Ownership is given up because a callback deletes the client; a unique_ptr still holding it
    // would delete it a second time.
    IpcClient* raw = client.release();
    for (int i = 0; i < 10; ++i) {
        raw->call("a", {}, [&, raw](orv::Result<QJsonObject> result) {
            EXPECT_EQ(result.error().code, "disconnected");
            // The client is deleted while it is still failing its calls. The other nine callbacks
            // must run all the same, exactly once each, or the count below never reaches 10.
            if (++failed == 1) delete raw;
        });
    }
    server->send({{"version", 2}});  // makes the client close from inside its reading loop
    EXPECT_TRUE(waitUntil([&] { return failed == 10; }));
    // Deleted before the signal was due: nobody is left to emit it.
    EXPECT_EQ(disconnects, 1);
}

}  // namespace
