// The server and the client in processes of their own, and raw clients doing what the real
// client never would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalServer>

#include "core/ipc_client.h"
#include "core/ipc_protocol.h"
#include "core/tests/ipc_test_support.h"

namespace {

using orv::test::frameOf;
using orv::test::PeerProcess;
using orv::test::RawClient;
using orv::test::request;

QJsonObject errorOf(const QString& code, const QString& message) {
    return {{"code", code}, {"message", message}};
}

class IpcProcessTest : public ::testing::Test {
protected:
    // Starts the server process, sends it the key and waits for its "listen" report, so a test
    // that goes on can connect at once. An empty directory means the scratch one. Returns the
    // report's inner object, or an empty one if no report came.
    QJsonObject startServer(const QStringList& options = {}, const QString& directory = {}) {
        server.start(
            QStringList{"server", directory.isEmpty() ? scratch.dataDirectory() : directory} +
            options);
        server.send(orv::test::keyHex(key));
        return server.next("listen").value_or(QJsonObject{}).value("listen").toObject();
    }

    // A raw client past the handshake.
    std::unique_ptr<RawClient> authenticated() {
        auto client = std::make_unique<RawClient>(scratch.socketPath());
        // EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a function
        // with a result. The client is returned even after a failed handshake, so later checks in
        // the test fail as well.
        EXPECT_TRUE(client->authenticate(key));
        return client;
    }

    // Members are destroyed in reverse order, so the server object goes before the scratch
    // directories it works in.
    orv::test::IpcScratch scratch;
    // gtest builds a new fixture for each test, so each has its own key. Server and raw clients
    // must share this one for the handshake to succeed.
    orv::SecureBytes key = orv::test::randomKey();
    PeerProcess server;
};

TEST_F(IpcProcessTest, ClientAndServerProcessesExchangeRequestsAndEvents) {
    // Both ends name the endpoint after the normalised directory, however it was written.
    const QJsonObject listened = startServer({}, scratch.dataDirectory() + "/");
    ASSERT_TRUE(listened.contains("result")) << QJsonDocument(listened).toJson().constData();
    // canonicalPath drops the trailing slash and resolves links. It gives an empty string for a
    // directory that does not exist, so the scratch directory must already be there.
    const QString directory = QDir(scratch.dataDirectory()).canonicalPath();
    EXPECT_EQ(listened["result"]["directory"].toString(), directory);
    const QString endpoint = listened["result"]["endpoint"].toString();
    EXPECT_EQ(endpoint, orv::ipcEndpointName(directory));
    struct stat status {};
    // lstat does not follow links, so the directory entry itself has to be the socket.
    ASSERT_EQ(::lstat(QFile::encodeName(scratch.runtimeDirectory() + "/" + endpoint), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // 077 selects the group and other bits: mode 0700 leaves 0 and passes, 0755 would leave 055
    // and fail.
    EXPECT_EQ(status.st_mode & 077, 0u);

    PeerProcess client;
    // A second spelling of the directory: the client finds the server only if "/./" and the
    // server's "/" lead to the same endpoint name.
    client.start({"client", scratch.dataDirectory() + "/./"});
    client.send(orv::test::keyHex(key));
    // The result says only that connecting has begun. The handshake is over when "ready" arrives,
    // so calls wait for that.
    EXPECT_EQ(client.next("connect")->value("connect")["result"].toObject(),
              (QJsonObject{{"connecting", true}}));
    ASSERT_TRUE(client.next("ready"));

    const QByteArray params =
        R"({"nested":{"list":[1,"two",null,true,2.5,-7]},"text":"caf\u00e9 \u2713","empty":{}})";
    client.send("call e1 echo " + params);
    const auto echoed = client.next("reply");
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->value("reply")["result"].toObject(),
              QJsonDocument::fromJson(params).object());

    client.send("call s1 session {}");
    EXPECT_EQ(client.next("reply")->value("reply")["result"]["session"].toInt(), 1);

    server.send(R"(broadcast printer.changed {"id":"p1","n":2})");
    const auto event = client.next("notification");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->value("notification").toObject(),
              (QJsonObject{{"event", "printer.changed"},
                           {"params", QJsonObject{{"id", "p1"}, {"n", 2}}}}));

    client.send("exit");
    // The same number the session call returned, which ties the closing report to this client.
    EXPECT_EQ(server.next("peerClosed")->value("peerClosed").toInt(), 1);
}

TEST_F(IpcProcessTest, KeyFromTheCredentialStoreReachesBothEnds) {
    // Neither process is sent a key here. The client can become ready only if both loaded the same
    // one from the store.
    server.start({"server", scratch.dataDirectory(), "--load-key"});
    ASSERT_TRUE(server.next("listen")->value("listen").toObject().contains("result"));
    PeerProcess client;
    client.start({"client", scratch.dataDirectory(), "--load-key"});
    ASSERT_TRUE(client.next("ready"));
    client.send("call e1 echo {\"a\":1}");
    EXPECT_EQ(client.next("reply")->value("reply")["result"]["a"].toInt(), 1);
}

TEST_F(IpcProcessTest, HandshakeRefusalsAreSilent) {
    // Shortens the deadline that the silent client at the end of this test has to wait out.
    startServer({"--handshake-ms", "300"});

    PeerProcess stranger;
    stranger.start({"client", scratch.dataDirectory()});
    stranger.send(orv::test::keyHex(orv::test::randomKey()));
    EXPECT_TRUE(stranger.next("disconnected"));
    for (const QJsonObject& line : stranger.unread()) EXPECT_FALSE(line.contains("ready"));

    using Mutation = std::function<void(QJsonObject&)>;
    const orv::SecureBytes otherKey = orv::test::randomKey();
    // Each case alters an authenticate message that is otherwise valid, so a refusal can be put
    // down to that one change.
    const std::vector<std::pair<const char*, Mutation>> cases = {
        {"proof under another key",
         [&](QJsonObject& m) {
             m["proof"] = orv::ipcProof(otherKey, "client", m["serverNonce"].toString(),
                                        m["clientNonce"].toString())
                              .value();
         }},
        {"server's proof",
         [&](QJsonObject& m) {
             // Key and nonces are the right ones and only the role differs, so the refusal shows
             // that the role is part of what is proved.
             m["proof"] = orv::ipcProof(key, "server", m["serverNonce"].toString(),
                                        m["clientNonce"].toString())
                              .value();
         }},
        {"an extra key", [](QJsonObject& m) { m["extra"] = 1; }},
        {"version 2", [](QJsonObject& m) { m["version"] = 2; }},
        {"another server nonce",
         [&](QJsonObject& m) {
             // The nonce is replaced first and the proof then made over the new one. The proof is
             // therefore consistent with its message, and what is left to refuse is a nonce the
             // server did not issue on this connection.
             m["serverNonce"] = orv::makeRandomNonce().value();
             m["proof"] = orv::ipcProof(key, "client", m["serverNonce"].toString(),
                                        m["clientNonce"].toString())
                              .value();
         }},
        {"a request instead", [](QJsonObject& m) { m = request(1, "echo"); }},
    };
    for (const auto& [name, mutate] : cases) {
        // A refusal closes the connection, so each case needs a new one with a new challenge.
        RawClient raw(scratch.socketPath());
        const QString serverNonce = raw.challenge().value("serverNonce").toString();
        // A missing challenge gives an empty string here, which stops the test before a message is
        // built on it.
        ASSERT_EQ(serverNonce.size(), 44) << name;
        const QString clientNonce = orv::makeRandomNonce().value();
        QJsonObject message{
            {"version", 1},
            {"type", "authenticate"},
            {"serverNonce", serverNonce},
            {"clientNonce", clientNonce},
            {"proof", orv::ipcProof(key, "client", serverNonce, clientNonce).value()}};
        mutate(message);
        raw.send(message);
        EXPECT_TRUE(raw.closedSilently(2000)) << name;
    }

    // This client takes its challenge and then sends nothing, so only the handshake deadline can
    // end the connection.
    RawClient silent(scratch.socketPath());
    ASSERT_FALSE(silent.challenge().isEmpty());
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_TRUE(silent.closedSilently(5000));
    // The clock starts after the challenge was read, when part of the 300 ms may be gone. The
    // lower bound is therefore 200, enough to tell a timeout from an immediate close.
    EXPECT_GE(elapsed.elapsed(), 200);

    server.sync();
    // None of these connections passed the handshake, and peerClosed is expected only for clients
    // that did.
    for (const QJsonObject& line : server.unread()) EXPECT_FALSE(line.contains("peerClosed"));
}

TEST_F(IpcProcessTest, FifthClientGetsNoByteUntilAPlaceIsFree) {
    startServer();
    std::vector<std::unique_ptr<RawClient>> four;
    // The vector keeps the four connections open; destroying a client would give its place back.
    for (int i = 0; i < 4; ++i) four.push_back(authenticated());

    RawClient fifth(scratch.socketPath());
    EXPECT_TRUE(fifth.closedSilently(2000));
    // Stricter than a refused handshake, where the client has at least received a challenge.
    EXPECT_EQ(fifth.bytesReceived(), 0);

    four.front()->socket().abort();
    // Waiting for the report matters: a client connecting before the server has noticed the abort
    // could still find all four places taken.
    EXPECT_EQ(server.next("peerClosed")->value("peerClosed").toInt(), 1);
    EXPECT_TRUE(authenticated()->connected());
}

TEST_F(IpcProcessTest, AFrameLeftUnfinishedGivesItsPlaceBack) {
    startServer({"--request-ms", "600"});
    const QByteArray frame = frameOf(request(1, "echo"));
    // All four places taken by clients that began a frame and stopped.
    std::vector<std::unique_ptr<RawClient>> stalled;
    // The cuts fall inside the four-byte length, right after it, one byte into the payload, and
    // one byte before the end.
    for (const QByteArray& part : {frame.left(1), frame.left(4), frame.left(5), frame.chopped(1)}) {
        stalled.push_back(authenticated());
        stalled.back()->sendBytes(part);
    }
    // A frame that ends within the deadline is answered, and a quiet client between frames is no
    // stalled one.
    auto slow = std::move(stalled.back());
    // Moving left a null pointer behind, which the loop over the stalled clients would
    // dereference.
    stalled.pop_back();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Completes the frame about 300 ms after it began, half of the 600 ms allowed.
    slow->sendBytes(frame.right(1));
    EXPECT_EQ(slow->next(1000).value_or(QJsonObject()).value("id"), 1);
    for (auto& client : stalled) EXPECT_TRUE(client->closedSilently(3000));
    // Now at least 300 + 400 = 700 ms have passed since the slow client's frame began. Its
    // connection would be gone if the deadline kept running after the frame was complete.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    slow->send(request(2, "echo"));
    EXPECT_EQ(slow->next(1000).value_or(QJsonObject()).value("id"), 2);

    std::vector<std::unique_ptr<RawClient>> fresh;
    // Three, because the slow client still holds one of the four places. All three get in only if
    // every stalled client's place was freed.
    for (int i = 0; i < 3; ++i) {
        fresh.push_back(authenticated());
        fresh.back()->send(request(1, "echo"));
        EXPECT_EQ(fresh.back()->next().value_or(QJsonObject()).value("id"), 1);
    }
}

TEST_F(IpcProcessTest, AClientBusyWhileEventsQueueGetsEveryOne) {
    startServer();
    // Lives in the test's own process, so the test decides when its event loop runs.
    orv::IpcClient client;
    bool ready = false;
    int disconnects = 0;
    QList<int> seen;
    QObject::connect(&client, &orv::IpcClient::ready, [&] { ready = true; });
    QObject::connect(&client, &orv::IpcClient::disconnected, [&] { ++disconnects; });
    QObject::connect(
        &client, &orv::IpcClient::notification,
        [&](const QString&, const orv::Json& params) { seen.append(params.value("n").toInt()); });
    // The key is passed as a copy, which leaves the fixture's own intact. Success here does not
    // mean connected, hence the wait for ready.
    ASSERT_TRUE(client.connectTo(scratch.dataDirectory(), orv::SecureBytes(key)).ok());
    ASSERT_TRUE(orv::test::waitUntil([&] { return ready; }));

    // The client's event loop does not run while the server sends them.
    QList<int> sent;
    QByteArrayList commands;
    for (int n = 1; n <= 40; ++n) {
        commands.append("broadcast printer.changed {\"n\":" + QByteArray::number(n) + "}");
        sent.append(n);
    }
    server.send(commands.join('\n'));
    // Sleeping blocks this thread, so no Qt event is handled and the events pile up before the
    // client reads any.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Also stops on a disconnect, so a dropped client fails the next check at once instead of
    // using up the whole wait.
    ASSERT_TRUE(orv::test::waitUntil([&] { return seen.size() == 40 || disconnects > 0; }));
    EXPECT_EQ(disconnects, 0);
    // Comparing whole lists catches a lost event, a repeated one and a change of order.
    EXPECT_EQ(seen, sent);
    std::optional<orv::Result<QJsonObject>> answer;
    // A call after the burst shows that the connection still works in both directions. The
    // callback writes to a local by reference, so the test must wait for it here.
    client.call("echo", {{"x", 1}}, [&](orv::Result<QJsonObject> result) { answer = result; });
    ASSERT_TRUE(orv::test::waitUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(answer->ok());
}

TEST_F(IpcProcessTest, ResponsesForEveryOutcomeOfARequest) {
    // 300 ms leaves room for the "later" replies at 200 ms, yet lets "silent" time out quickly.
    startServer({"--request-ms", "300"});
    auto client = authenticated();

    // Eight requests are in flight when the ninth arrives; all in one write.
    QByteArray nine;
    for (int id = 1; id <= 9; ++id)
        nine += frameOf(request(id, "later", {{"ms", 200}, {"id", id}}));
    client->sendBytes(nine);
    // The refusal of request 9 is read first because it is immediate, while the other eight
    // replies wait 200 ms.
    const auto busy = client->next();
    ASSERT_TRUE(busy);
    EXPECT_EQ(*busy, (QJsonObject{{"version", 1},
                                  {"id", 9},
                                  {"error", errorOf("busy", "Too many local requests")}}));
    QList<int> answered;
    for (int i = 0; i < 8; ++i) {
        const auto response = client->next();
        ASSERT_TRUE(response);
        // The handler returns the id it got in its parameters, so a response carrying another
        // request's result would show here.
        EXPECT_EQ(response->value("result")["id"].toInt(), response->value("id").toInt());
        answered.append(response->value("id").toInt());
    }
    // The eight delays end almost together, so the order of the replies is not part of the check.
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (QList<int>{1, 2, 3, 4, 5, 6, 7, 8}));

    struct Case {
        const char* method;
        QJsonObject expected;  // the response's "result" or "error" member
    };
    // All cases share one connection and are read in turn. A second reply from "twice", or an
    // error after the result of "repliesThenThrows", would therefore be taken as the next case's
    // answer and fail it.
    const std::vector<Case> cases = {
        {"nothing.here", {{"error", errorOf("method-not-allowed", "Local method is unavailable")}}},
        {"throwsStandard", {{"error", errorOf("internal", "Local request failed")}}},
        {"throwsError", {{"error", errorOf("printer-unavailable", "Printer is unavailable")}}},
        {"silent", {{"error", errorOf("timeout", "Local request timed out")}}},
        {"twice", {{"result", QJsonObject{{"n", 1}}}}},
        {"repliesThenThrows", {{"result", QJsonObject{{"n", 1}}}}},
        {"sized", {{"result", QJsonObject{{"data", ""}}}}},
    };
    // Ids must keep rising on a connection. 1 to 9 are used, and the first case sends 11.
    qint64 id = 10;
    for (const auto& c : cases) {
        client->send(request(++id, c.method));
        QJsonObject expected = c.expected;
        expected.insert("version", 1);
        expected.insert("id", id);
        EXPECT_EQ(client->next(), expected) << c.method;
    }

    server.send("stopping");
    // Waits until the server has carried out the command, so that the next request cannot overtake
    // it.
    server.next("done");
    client->send(request(++id, "echo"));
    EXPECT_EQ(client->next(),
              (QJsonObject{{"version", 1},
                           {"id", id},
                           {"error", errorOf("stopping", "Collector is applying an update")}}));
    // A malformed method name closes the connection even while stopping, where a well-formed
    // request still gets an error response.
    client->send(request(++id, "Status"));
    EXPECT_TRUE(client->closedSilently(2000));
}

TEST_F(IpcProcessTest, ResultOverOneFrameEndsTheConnection) {
    startServer();
    // The largest result that fits: the response frame's text is exactly 1 MiB.
    const qsizetype overhead =
        QJsonDocument(QJsonObject{{"version", 1}, {"id", 1}, {"result", QJsonObject{{"data", ""}}}})
            .toJson(QJsonDocument::Compact)
            .size();
    auto client = authenticated();
    client->send(request(1, "sized", {{"bytes", qint64(1048576 - overhead)}}));
    const auto response = client->next();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->value("result")["data"].toString().size(), 1048576 - overhead);
    // Id 2 has as many digits as id 1, so the same overhead holds and the text is exactly one byte
    // too long. The client gets a closed connection, not an error response.
    client->send(request(2, "sized", {{"bytes", qint64(1048576 - overhead + 1)}}));
    EXPECT_TRUE(client->closedSilently(2000));
}

TEST_F(IpcProcessTest, FrameLimitsOnTheWire) {
    startServer();
    // A request whose JSON text is exactly the largest frame.
    const qsizetype base =
        QJsonDocument(request(1, "echo", {{"p", ""}})).toJson(QJsonDocument::Compact).size();
    // Each x is one byte in UTF-8 and needs no escape, so filling up the difference hits the limit
    // exactly.
    const QJsonObject largest = request(1, "echo", {{"p", QString(1048576 - base, u'x')}});
    ASSERT_EQ(QJsonDocument(largest).toJson(QJsonDocument::Compact).size(), 1048576);

    // Ids run from 1 upwards, since a repeated or falling id would close the connection for
    // another reason.
    auto frames = [](int count) {
        QByteArray bytes;
        for (int id = 1; id <= count; ++id) bytes += frameOf(request(id, "echo"));
        return bytes;
    };
    struct Case {
        const char* name;
        qint64 firstId;  // of an answered request before the bytes, or 0
        QByteArray bytes;
        // Responses to read, each with a result, before checking whether the connection closed.
        int answered;
        bool closes;
    };
    // Hex 00100001 is 1048577, one over the limit. Only two bytes follow it, so the server must
    // refuse on the length alone, without waiting for the payload.
    const std::vector<Case> cases = {
        {"length over the limit", 0, QByteArray::fromHex("00100001") + "{}", 0, true},
        {"length zero", 0, QByteArray(4, '\0'), 0, true},
        {"largest frame", 0, frameOf(largest), 1, false},
        {"sixteen frames in one write", 0, frames(16), 16, false},
        {"seventeen frames in one write", 0, frames(17), 0, true},
        {"first id far from 1", 0, frameOf(request(1000, "echo")), 1, false},
        {"repeated id", 5, frameOf(request(5, "echo")), 0, true},
        {"falling id", 5, frameOf(request(3, "echo")), 0, true},
        {"capitalised method", 0, frameOf(request(1, "Status")), 0, true},
        {"array payload", 0, QByteArray::fromHex("00000002") + "[]", 0, true},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that each round gives its place back; there are more cases
        // than the four places.
        auto client = authenticated();
        // Sets the last id the server has seen: after 5, another 5 is a repeat and 3 is a fall.
        if (c.firstId != 0) {
            client->send(request(c.firstId, "echo"));
            ASSERT_TRUE(client->next()) << c.name;
        }
        client->sendBytes(c.bytes);
        for (int i = 0; i < c.answered; ++i) {
            const auto response = client->next();
            ASSERT_TRUE(response && response->contains("result")) << c.name << " " << i;
        }
        if (c.closes) {
            EXPECT_TRUE(client->closedSilently(2000)) << c.name;
        } else {
            // 2000 is above every id the cases use, the highest being 1000, so it still counts as
            // rising and its answer proves the connection survived.
            client->send(request(2000, "echo"));
            const auto response = client->next();
            EXPECT_TRUE(response && response->value("id").toInt() == 2000) << c.name;
        }
    }
}

// Builds the command prefix that runs a peer as the test user. env applies the given NAME=value
// settings and then runs what follows; with none it simply runs the command. ORV_SOURCE_DIR must
// be set for the script to be found.
QStringList asTestUser(const QStringList& environment = {}) {
    return QStringList{qEnvironmentVariable("ORV_SOURCE_DIR") + "/tests/peers/run-as-test-user.sh",
                       "env"} +
           environment;
}

// Gives a path to the user through the chown command. Returns false if the command cannot start,
// takes over five seconds or exits with an error.
bool makeOwnedBy(const QString& path, const char* user) {
    QProcess chown;
    chown.start("chown", {user, path});
    return chown.waitForFinished(5000) && chown.exitCode() == 0;
}

TEST_F(IpcProcessTest, AnotherUserCannotReachARequest) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the other end as the test user";
    startServer();
    // The test user may pass through the scratch tree but owns nothing in it.
    ASSERT_EQ(::chmod(QFile::encodeName(scratch.root()), 0711), 0);

    PeerProcess theirClient;
    theirClient.start({"client", scratch.dataDirectory()}, asTestUser());
    // Their client holds the right key, so the refusal below rests on ownership and not on a
    // failed proof.
    theirClient.send(orv::test::keyHex(key));
    const auto connected = theirClient.next("connect", 10000);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->value("connect")["error"]["code"].toString(), "local-ownership");

    // Even with the endpoint opened up, the server's peer check refuses before the challenge.
    const QString socket = scratch.socketPath();
    // Both changes are needed: the directory must let the user through, and connecting to a socket
    // file takes write permission on it.
    ASSERT_EQ(::chmod(QFile::encodeName(scratch.runtimeDirectory()), 0711), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(socket), 0777), 0);
    PeerProcess theirRaw;
    theirRaw.start({"raw", socket}, asTestUser());
    const auto raw = theirRaw.next("received", 10000);
    ASSERT_TRUE(raw);
    // A successful connect shows that file permissions no longer stand in the way, so the close
    // without a byte is the server's own decision.
    EXPECT_TRUE(raw->value("connected").toBool());
    EXPECT_EQ(raw->value("received").toInt(), 0);
    EXPECT_TRUE(raw->value("closed").toBool());
    server.sync();
    for (const QJsonObject& line : server.unread()) EXPECT_FALSE(line.contains("peerClosed"));
}

TEST_F(IpcProcessTest, ClientRefusesAServerOfAnotherUserBeforeSendingAByte) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as the test user";
    ASSERT_EQ(::chmod(QFile::encodeName(scratch.root()), 0711), 0);
    // The test user's own data and runtime directories, with a root-owned endpoint squatting.
    const QString theirData = scratch.root() + "/theirs";
    const QString theirRun = scratch.root() + "/their-run";
    for (const QString& path : {theirData, theirRun}) {
        ASSERT_TRUE(QDir().mkdir(path));
        // Created by root, so they are handed over first; otherwise the connect could end in
        // local-ownership, as in the test above, and never reach the squatter.
        ASSERT_TRUE(makeOwnedBy(path, "orvtest"));
    }
    QLocalServer squatter;
    // Must be set before listen, which applies it to the socket; without it the test user could
    // not connect.
    squatter.setSocketOptions(QLocalServer::WorldAccessOption);
    // The name is derived from the client's data directory, because that is where the client will
    // look for its server.
    ASSERT_TRUE(squatter.listen(theirRun + "/" + orv::ipcEndpointName(theirData)));
    qint64 received = 0;
    bool reached = false;
    QObject::connect(&squatter, &QLocalServer::newConnection, [&] {
        QLocalSocket* socket = squatter.nextPendingConnection();
        reached = true;
        QObject::connect(socket, &QLocalSocket::readyRead,
                         [&received, socket] { received += socket->readAll().size(); });
        // Gives the client a challenge it could answer, so a count of 0 means it chose not to
        // reply, not that it had nothing to reply to.
        socket->write(frameOf({{"version", 1},
                               {"type", "challenge"},
                               {"serverNonce", orv::makeRandomNonce().value()}}));
    });

    PeerProcess theirClient;
    // XDG_RUNTIME_DIR points the client at the directory where the squatter listens.
    theirClient.start({"client", theirData}, asTestUser({"XDG_RUNTIME_DIR=" + theirRun}));
    theirClient.send(orv::test::keyHex(key));
    const auto connected = theirClient.next("connect", 10000);
    ASSERT_TRUE(connected);
    // Connecting itself succeeds; the refusal comes later, as a disconnect.
    EXPECT_TRUE(connected->value("connect").toObject().contains("result"));
    EXPECT_TRUE(theirClient.next("disconnected", 10000));
    EXPECT_TRUE(reached);
    // The condition is never true, so this runs the event loop for 300 ms and lets late bytes be
    // counted before the check.
    orv::test::waitUntil([] { return false; }, 300);
    EXPECT_EQ(received, 0);
    for (const QJsonObject& line : theirClient.unread()) EXPECT_FALSE(line.contains("ready"));
}

}  // namespace
