// The server in this process, for what needs its objects at hand: listening, the lock and the
// endpoint, and re-entrant closing while peers go away.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <QFile>
#include <QTimer>

#include "core/ipc_client.h"
#include "core/ipc_server.h"
#include "core/tests/ipc_test_support.h"

namespace {

using orv::Error;
using orv::IpcServer;
using orv::SecureBytes;
using orv::test::RawClient;
using orv::test::waitUntil;

// GoogleTest builds a new fixture object for each test, so tests share neither directory nor key.
class IpcServerTest : public ::testing::Test {
protected:
    std::unique_ptr<RawClient> authenticated() {
        auto client = std::make_unique<RawClient>(scratch.socketPath());
        // A failed handshake is recorded, but the client is returned all the same, since `ASSERT`
        // cannot be used in a function that returns a value.
        EXPECT_TRUE(client->authenticate(key));
        return client;
    }
    // True when another server can take the directory now.
    bool directoryIsFree() {
        // The probing server is local to this call, so it gives the directory up again on return
        // and the check can be repeated.
        IpcServer other;
        return other.listen(scratch.dataDirectory(), key).ok();
    }

    orv::test::IpcScratch scratch;
    SecureBytes key = orv::test::randomKey();
};

TEST_F(IpcServerTest, FailedListenLeavesTheDirectoryFree) {
    struct Case {
        const char* name;
        IpcServer::KeyProvider provider;
        Error expected;
    };
    // What a provider throws is replaced by one general error, even when it is an `orv` error with
    // its own code. An error that it returns reaches the caller unchanged. A key of 31 bytes is
    // turned down by the server itself, after the provider has succeeded.
    const std::vector<Case> cases = {
        {"provider throws",
         [](const QString&) -> orv::Result<SecureBytes> { throw std::runtime_error("x"); },
         {"authentication", "Local installation secret unavailable"}},
        {"provider throws an error",
         [](const QString&) -> orv::Result<SecureBytes> { orv::throwError("a", "b"); },
         {"authentication", "Local installation secret unavailable"}},
        {"provider fails",
         [](const QString&) -> orv::Result<SecureBytes> {
             return Error{"secure-store-unavailable",
                          "Unlock secure storage before starting Harborlamp"};
         },
         {"secure-store-unavailable", "Unlock secure storage before starting Harborlamp"}},
        {"short key",
         [](const QString&) -> orv::Result<SecureBytes> {
             return SecureBytes(QByteArray(31, 'k'));
         },
         {"authentication", "Invalid local installation secret"}},
    };
    for (const auto& c : cases) {
        IpcServer server;
        const auto listened = server.listenWithKeyProvider(scratch.dataDirectory(), c.provider);
        ASSERT_FALSE(listened.ok()) << c.name;
        EXPECT_EQ(listened.error(), c.expected) << c.name;
        EXPECT_TRUE(server.directory().isEmpty()) << c.name;
        // `server` is still alive here, so the directory must have been released by the failed
        // call and not by the destructor.
        EXPECT_TRUE(directoryIsFree()) << c.name;
    }

    // The provider sees the verified directory, not the spelling it was given.
    QString seen;
    IpcServer server;
    // The added "/." names the same directory in another spelling; both the provider and
    // `directory()` must show the plain one.
    const auto listened = server.listenWithKeyProvider(
        scratch.dataDirectory() + "/.", [&](const QString& directory) -> orv::Result<SecureBytes> {
            seen = directory;
            return SecureBytes(key);
        });
    ASSERT_TRUE(listened.ok());
    EXPECT_EQ(seen, scratch.dataDirectory());
    EXPECT_EQ(server.directory(), scratch.dataDirectory());
}

TEST_F(IpcServerTest, OneServerPerDirectoryUntilClosed) {
    IpcServer first;
    ASSERT_TRUE(first.listen(scratch.dataDirectory(), key).ok());
    // The same object asked twice gets another message than a second server does, so the two
    // situations can be told apart.
    EXPECT_EQ(first.listen(scratch.dataDirectory(), key).error(),
              (Error{"already-running", "Collector data is already owned"}));
    IpcServer second;
    EXPECT_EQ(second.listen(scratch.dataDirectory(), key).error(),
              (Error{"already-running", "Another collector owns this data"}));

    auto client = authenticated();
    first.close();
    EXPECT_TRUE(first.directory().isEmpty());
    EXPECT_FALSE(QFile::exists(scratch.socketPath()));
    EXPECT_TRUE(client->closedSilently());
    // `second` was refused earlier and is used again on purpose: a failed `listen` must leave the
    // object able to try once more.
    ASSERT_TRUE(second.listen(scratch.dataDirectory(), key).ok());
    EXPECT_TRUE(authenticated()->connected());
}

TEST_F(IpcServerTest, OnlyOurOwnLeftoverSocketIsReplaced) {
    {
        IpcServer server;
        // An orderly run first, ended by the destructor, so the directory is no longer untouched
        // when the leftover is planted.
        ASSERT_TRUE(server.listen(scratch.dataDirectory(), key).ok());
    }
    // A socket left behind by a server that died without closing.
    const QByteArray path = QFile::encodeName(scratch.socketPath());
    // `bind` creates the socket file and closing the descriptor does not remove it, so the path
    // stays behind with nobody listening. `bind` also fails if the path exists, which shows that
    // the server above removed its own socket.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the path without its terminator; the zeroed structure supplies it. The path therefore
    // has to be shorter than `sun_path`.
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    {
        IpcServer server;
        ASSERT_TRUE(server.listen(scratch.dataDirectory(), key).ok());
        EXPECT_TRUE(authenticated()->connected());
    }

    // An ordinary file at the endpoint's path is not a leftover socket. The server must refuse to
    // start and must not delete it.
    QFile planted(scratch.socketPath());
    ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    planted.close();
    IpcServer server;
    EXPECT_EQ(server.listen(scratch.dataDirectory(), key).error(),
              (Error{"endpoint", "Cannot open local collector endpoint"}));
    EXPECT_TRUE(QFile::exists(scratch.socketPath()));
    EXPECT_TRUE(server.directory().isEmpty());
}

TEST_F(IpcServerTest, BroadcastSurvivesPeersAbortingAndClosingDuringTheLoop) {
    IpcServer server;
    ASSERT_TRUE(server.listen(scratch.dataDirectory(), key).ok());
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(authenticated());
    // Has its challenge but never answers it, so it stays connected without being authenticated
    // and must see no broadcast.
    RawClient handshaking(scratch.socketPath());
    ASSERT_FALSE(handshaking.challenge().isEmpty());
    clients[0]->stall();
    clients[1]->stall();

    // The first stalled peer's end broadcasts again from inside the loop, the second closes the
    // server from inside it.
    QList<qulonglong> closed;
    // Runs inside `broadcast`, while the server is still walking its peers. Both branches change
    // what that loop works on: the nested broadcast enters it a second time, and `close` takes the
    // remaining peers away.
    QObject::connect(&server, &IpcServer::peerClosed, [&](qulonglong session) {
        closed.append(session);
        if (closed.size() == 1) {
            server.broadcast("nested", {});
        } else {
            server.close();
        }
    });
    // A million characters stay below the frame limit of 1048576 bytes, yet put a lot of unread
    // data in front of a stalled peer with each round.
    const QJsonObject big{{"data", QString(1000000, u'x')}};
    // Stops once both stalled peers are gone. The bound of six makes a server that never drops
    // them fail the test instead of looping forever.
    for (int round = 1; round <= 6 && closed.size() < 2; ++round) {
        server.broadcast("big", big);
        // Lets the healthy client take each round before the next is sent, so that it does not
        // fall behind like the others.
        waitUntil([&] { return clients[2]->events("big") == round || !clients[2]->connected(); });
    }
    // The two may end in either order, so only the set of sessions is compared. The healthy client
    // is cut off by `close`, which must not report it: a third entry would break the equality.
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, (QList<qulonglong>{1, 2}));
    EXPECT_GE(clients[2]->events("big"), 2);
    EXPECT_EQ(handshaking.events("big"), 0);
    EXPECT_TRUE(waitUntil([&] { return !clients[2]->connected() && !handshaking.connected(); }));
    EXPECT_TRUE(server.directory().isEmpty());
    EXPECT_TRUE(directoryIsFree());
}

TEST_F(IpcServerTest, HandlersAndReceiversMayCloseOrDestroyTheServer) {
    enum class Action { CloseInHandler, DestroyInHandler, DestroyWhenAPeerCloses };
    for (Action action :
         {Action::CloseInHandler, Action::DestroyInHandler, Action::DestroyWhenAPeerCloses}) {
        auto server = std::make_unique<IpcServer>();
        ASSERT_TRUE(server->listen(scratch.dataDirectory(), key).ok());
        int peersClosed = 0;
        // Captures the `server` pointer by reference, so the handler can destroy the very object
        // that is calling it. The server's code must then touch none of its members once the
        // handler returns.
        server->handle("stop", [&](const QJsonObject&, IpcServer::Reply reply) {
            if (action == Action::CloseInHandler) {
                server->close();
            } else {
                server.reset();
            }
            // Called after the server is closed or gone, so a `Reply` must not depend on the
            // server still existing.
            reply(QJsonObject{});  // nobody left to answer
        });
        server->handle("echo", [](const QJsonObject& p, IpcServer::Reply reply) { reply(p); });
        // Here the server is destroyed from a receiver of its own signal, that is while it is
        // still emitting.
        QObject::connect(server.get(), &IpcServer::peerClosed, [&](qulonglong) {
            ++peersClosed;
            if (action == Action::DestroyWhenAPeerCloses) server.reset();
        });
        auto caller = authenticated();
        auto other = authenticated();
        if (action == Action::DestroyWhenAPeerCloses) {
            // Only the peer's own end raises `peerClosed`, so in this case the client has to go
            // away first.
            caller->socket().abort();
            EXPECT_TRUE(waitUntil([&] { return server == nullptr; }));
        } else {
            // More frames behind the one whose handler pulls the server away.
            caller->sendBytes(orv::test::frameOf(orv::test::request(1, "stop")) +
                              orv::test::frameOf(orv::test::request(2, "echo")));
            EXPECT_TRUE(caller->closedSilently()) << int(action);
            // Connections that the server ends itself are not announced through `peerClosed`.
            EXPECT_EQ(peersClosed, 0);
        }
        EXPECT_TRUE(other->closedSilently()) << int(action);
        // Does nothing in the two cases that already destroyed the server; after `CloseInHandler`
        // it destroys the closed one.
        server.reset();
        EXPECT_TRUE(directoryIsFree()) << int(action);
    }
}

TEST_F(IpcServerTest, MethodsWithAContextAnswerOnceAndOnlyWhileItLives) {
    IpcServer server;
    ASSERT_TRUE(server.listen(scratch.dataDirectory(), key).ok());
    // Held by pointer so that the test can destroy it while the server and its methods stay in
    // place.
    auto context = std::make_unique<QObject>();
    int calls = 0;
    const auto twice = [&](const QJsonObject& params, IpcServer::Reply reply) {
        ++calls;
        reply(params);
        reply(QJsonObject{{"second", true}});
    };
    server.handle("twice", context.get(), twice);
    server.handle("repliesThenThrows", context.get(),
                  [&](const QJsonObject&, IpcServer::Reply reply) {
                      reply(QJsonObject{{"first", true}});
                      orv::throwError("late", "Thrown after the answer");
                  });
    server.handle("throwsError", context.get(), [](const QJsonObject&, IpcServer::Reply) {
        orv::throwError("refused", "Refused by the handler");
    });
    // The fallback replaces an exception that carries no `orv` error; the method above shows that
    // an `orv` error keeps its own code and message.
    server.handle("throwsOther", context.get(),
                  [](const QJsonObject&, IpcServer::Reply) { throw std::runtime_error("x"); },
                  {.fallback = Error{"area", "Area operation failed"}});
    // `gone` is sent as an ordinary result when the context no longer exists, in place of the
    // usual error.
    server.handleWithPeer("peer", context.get(),
                          [](quint64 session, const QJsonObject&, IpcServer::Reply reply) {
                              reply(QJsonObject{{"session", qint64(session)}});
                          },
                          {.gone = QJsonObject{{"gone", true}}});

    auto client = authenticated();
    qint64 id = 0;
    // Sends one request and waits for one response. Ids rise by one, so a stray extra answer would
    // be read by the next call and fail its id check. A missing response gives id 0, which matches
    // no request. Version and id are then removed, leaving just the result or error to compare.
    const auto answer = [&](const char* method, const QJsonObject& params = {}) {
        client->send(orv::test::request(++id, method, params));
        const std::optional<QJsonObject> response = client->next();
        EXPECT_TRUE(response.has_value()) << method;
        EXPECT_EQ(response.value_or(QJsonObject{}).value("id").toInteger(), id) << method;
        QJsonObject shown = response.value_or(QJsonObject{});
        shown.remove("version");
        shown.remove("id");
        return shown;
    };
    const auto failure = [](const char* code, const char* message) {
        return QJsonObject{{"error", Error{code, message}.toJson()}};
    };
    // A second reply or a late throw never reaches the peer: the next answer is the next request's.
    EXPECT_EQ(answer("twice", {{"n", 1}}), QJsonObject({{"result", QJsonObject{{"n", 1}}}}));
    EXPECT_EQ(answer("repliesThenThrows"), QJsonObject({{"result", QJsonObject{{"first", true}}}}));
    EXPECT_EQ(answer("throwsError"), failure("refused", "Refused by the handler"));
    EXPECT_EQ(answer("throwsOther"), failure("area", "Area operation failed"));
    EXPECT_TRUE(answer("peer").value("result").toObject().value("session").toInteger() > 0);

    context.reset();
    // Without a `gone` value, a method whose context has died answers with the "stopped" error.
    EXPECT_EQ(answer("twice", {{"n", 2}}), failure("stopped", "Collector stopped"));
    EXPECT_EQ(answer("peer"), QJsonObject({{"result", QJsonObject{{"gone", true}}}}));
    // Still one, so the second request was answered without running the handler.
    EXPECT_EQ(calls, 1);
}

TEST_F(IpcServerTest, TwentyCallsAtOnceAllAnswerInOrderWithAtMostEightInFlight) {
    IpcServer server;
    ASSERT_TRUE(server.listen(scratch.dataDirectory(), key).ok());
    // Answers are held until eight are in flight (or all that remain), so that a ninth sent early
    // would meet the server's own limit.
    constexpr int kCalls = 20;
    std::vector<std::pair<QJsonObject, IpcServer::Reply>> held;
    int answered = 0;
    int mostInFlight = 0;
    std::function<void()> releaseWhenFull = [&] {
        // The threshold shrinks with the calls that remain. At first it is min(8, 20), so 8. After
        // 13 answers it is min(8, 7), so the 7 still held are enough and the last ones are
        // released without waiting for calls that will not come. The check for empty ends the
        // chain at 20 answers, where the threshold is 0.
        if (held.empty() || int(held.size()) < std::min(8, kCalls - answered)) return;
        // Answers from the event loop, not from within the handler. The entry is removed and
        // counted before `reply` runs, so the numbers are right if that leads to another call.
        QTimer::singleShot(0, [&] {
            auto [params, reply] = std::move(held.front());
            held.erase(held.begin());
            ++answered;
            reply(params);
            releaseWhenFull();
        });
    };
    server.handle("hold", [&](const QJsonObject& params, IpcServer::Reply reply) {
        held.emplace_back(params, std::move(reply));
        mostInFlight = std::max(mostInFlight, int(held.size()));
        releaseWhenFull();
    });

    orv::IpcClient client;
    bool ready = false;
    QObject::connect(&client, &orv::IpcClient::ready, [&] { ready = true; });
    // Success here does not yet mean a finished handshake; that is announced later by `ready`.
    ASSERT_TRUE(client.connectTo(scratch.dataDirectory(), SecureBytes(key)).ok());
    ASSERT_TRUE(waitUntil([&] { return ready; }, 30000)) << "no handshake";
    QList<QJsonValue> results;
    // Issued without waiting, so the client itself has to hold back those beyond the eighth.
    for (int i = 0; i < kCalls; ++i) {
        client.call("hold", {{"i", i}}, [&](orv::Result<QJsonObject> result) {
            // A failed call leaves its error code as a string among the numbers, so the comparison
            // below shows which call failed and why.
            results.append(result.ok() ? QJsonValue(result.value().value("i"))
                                       : QJsonValue(result.error().code));
        });
    }
    ASSERT_TRUE(waitUntil([&] { return results.size() == kCalls; }, 60000))
        << results.size() << " of " << kCalls << " answered";
    QList<QJsonValue> expected;
    for (int i = 0; i < kCalls; ++i) expected.append(i);
    EXPECT_EQ(results, expected);
    // Exactly eight: fewer would mean that the client holds back too early, more that it oversteps
    // the limit.
    EXPECT_EQ(mostInFlight, 8);
}

}  // namespace
