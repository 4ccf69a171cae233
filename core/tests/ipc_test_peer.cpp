// A server or client of the local protocol in a process of its own, driven by lines on standard
// input and reporting one JSON object per line on standard output.
//
//   ipc_test_peer server <directory> [--handshake-ms N] [--request-ms N] [--load-key]
//     stdin: the key in hex (unless --load-key), then "stopping", "close", "listen", "ping",
//            "broadcast <event> <json>", "exit"
//   ipc_test_peer client <directory> [--handshake-ms N] [--request-ms N] [--load-key]
//     stdin: the key in hex (unless --load-key), then "connect", "call <tag> <method> <json>",
//            "close", "exit"
//   ipc_test_peer raw <socket path>
//     connects without the protocol and reports how many bytes arrived before the end.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include "core/ipc_client.h"
#include "core/ipc_key.h"
#include "core/ipc_server.h"
#include "core/platform/process_start.h"

namespace {

// Compact JSON escapes line breaks inside strings, so one object is always one line. The flush
// matters because standard output is fully buffered when it is a pipe, and a reader waiting for
// the line would otherwise not get it.
void report(const QJsonObject& object) {
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stdout);
    std::fflush(stdout);
}

QJsonObject outcome(const orv::Result<QJsonObject>& result) {
    if (result.ok()) return {{"result", result.value()}};
    return {{"error", result.error().toJson()}};
}

// Calls back with every line of standard input; quits the application at its end.
class LineReader {
public:
    // The notifier fires only while the event loop runs. Its callback keeps `this`, so the reader
    // must stay where it was built until the loop ends.
    explicit LineReader(std::function<void(const QByteArray&)> onLine)
        : onLine_(std::move(onLine)), notifier_(STDIN_FILENO, QSocketNotifier::Read) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { readMore(); });
    }

private:
    void readMore() {
        char buffer[65536];
        // Reads the descriptor directly. Buffered input could take in several lines at once, and
        // the notifier would not fire again for those left in the buffer.
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // Covers both end of input and a read error. The notifier is switched off because a
        // descriptor at its end stays readable and would keep firing.
        if (got <= 0) {
            notifier_.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending_.append(buffer, got);
        // One read may bring several lines or part of one. After "clo" nothing is called; with
        // "se\nex" the line "close" goes out and "ex" waits for more.
        for (qsizetype end; (end = pending_.indexOf('\n')) >= 0;) {
            const QByteArray line = pending_.left(end);
            // Taken out before the callback, so the buffer already holds only what follows the
            // line.
            pending_.remove(0, end + 1);
            onLine_(line);
        }
    }

    std::function<void(const QByteArray&)> onLine_;
    QSocketNotifier notifier_;
    QByteArray pending_;
};

struct Options {
    QString directory;
    orv::IpcDeadlines deadlines;
    bool loadKey = false;
};

Options parseOptions(const QStringList& arguments) {
    Options options;
    options.directory = arguments.value(2);
    // Positions 0 to 2 are the program, the mode and the directory. An option with a number takes
    // the next argument through `++i`; `value` returns an empty string past the end instead of
    // failing. Unknown options are skipped.
    for (int i = 3; i < arguments.size(); ++i) {
        if (arguments[i] == "--handshake-ms") {
            options.deadlines.handshake = std::chrono::milliseconds(arguments.value(++i).toInt());
        } else if (arguments[i] == "--request-ms") {
            options.deadlines.request = std::chrono::milliseconds(arguments.value(++i).toInt());
        } else if (arguments[i] == "--load-key") {
            options.loadKey = true;
        }
    }
    return options;
}

orv::SecureBytes keyFromHex(const QByteArray& hex) {
    QByteArray bytes = QByteArray::fromHex(hex.trimmed());
    orv::SecureBytes key(bytes);
    // Overwrites the plain decoded bytes once `key` has been built from them.
    orv::wipeByteArray(bytes);
    return key;
}

// Each method provokes one kind of behaviour that a client has to cope with, from a plain answer
// to none at all.
void registerMethods(orv::IpcServer& server) {
    server.handle("echo",
                  [](const QJsonObject& params, orv::IpcServer::Reply reply) { reply(params); });
    // {"bytes": n}: a result {"data": n characters}.
    server.handle("sized", [](const QJsonObject& params, orv::IpcServer::Reply reply) {
        // The size is the caller's choice, so a result can be made too large for a frame: 1048576
        // characters already exceed the limit once the JSON around them is added.
        reply(QJsonObject{{"data", QString(params.value("bytes").toInt(), u'x')}});
    });
    // Drops its `Reply` without using it, so the caller gets no answer from the handler.
    server.handle("silent", [](const QJsonObject&, orv::IpcServer::Reply) {});
    server.handle("later", [](const QJsonObject& params, orv::IpcServer::Reply reply) {
        // The timer holds copies of the reply and the parameters, because both must outlive the
        // handler. By the time it fires, the peer may have gone.
        QTimer::singleShot(params.value("ms").toInt(), [reply, params] { reply(params); });
    });
    server.handle("twice", [](const QJsonObject&, orv::IpcServer::Reply reply) {
        reply(QJsonObject{{"n", 1}});
        reply(QJsonObject{{"n", 2}});
    });
    server.handle("throwsStandard", [](const QJsonObject&, orv::IpcServer::Reply) {
        throw std::runtime_error("broken");
    });
    server.handle("throwsError", [](const QJsonObject&, orv::IpcServer::Reply) {
        orv::throwError("printer-unavailable", "Printer is unavailable");
    });
    // Throws when the answer has already been given, so the exception must not turn into a second
    // one.
    server.handle("repliesThenThrows", [](const QJsonObject&, orv::IpcServer::Reply reply) {
        reply(QJsonObject{{"n", 1}});
        throw std::runtime_error("after the reply");
    });
    server.handleWithPeer("session",
                          [](quint64 session, const QJsonObject&, orv::IpcServer::Reply reply) {
                              reply(QJsonObject{{"session", qint64(session)}});
                          });
}

int runServer(const Options& options) {
    orv::IpcServer server(options.deadlines);
    registerMethods(server);
    QObject::connect(&server, &orv::IpcServer::peerClosed, [](qulonglong session) {
        report({{"peerClosed", qint64(session)}});
    });
    orv::SecureBytes key;
    // With `--load-key` the key counts as read from the start, and the first input line is already
    // a command.
    bool keyRead = options.loadKey;
    // Shared by the start and the "listen" command, so the server can be opened again with the
    // same key after "close".
    auto listen = [&] {
        const auto result =
            options.loadKey
                ? server.listenWithKeyProvider(
                      options.directory,
                      [](const QString& directory) { return orv::loadIpcKey(directory, true); })
                : server.listen(options.directory, key);
        report({{"listen", outcome(result)}});
    };
    if (keyRead) listen();
    LineReader reader([&](const QByteArray& line) {
        if (!keyRead) {
            key = keyFromHex(line);
            keyRead = true;
            listen();
            return;
        }
        const QList<QByteArray> words = line.split(' ');
        const QByteArray command = words.value(0);
        if (command == "stopping") {
            server.setStopping();
        } else if (command == "close") {
            server.close();
        } else if (command == "listen") {
            listen();
        } else if (command == "broadcast") {
            // Position 10 is where the event name starts, just after "broadcast ". The search
            // finds the space behind that name, and the rest of the line is the JSON. For
            // `broadcast tick {"a": 1}` the space is at 14 and the JSON starts at 15. It is cut
            // from the line, not from `words`, because it may contain spaces.
            const qsizetype at = line.indexOf(' ', 10);
            server.broadcast(QString::fromUtf8(words.value(1)),
                             QJsonDocument::fromJson(line.mid(at + 1)).object());
        } else if (command == "exit") {
            // Leaves without a "done" line, unlike the other commands.
            QCoreApplication::quit();
            return;
        }
        // Written after the command has run, so what it reports on the way, such as the outcome of
        // "listen", comes before this line.
        report({{"done", QString::fromUtf8(command)}});
    });
    return QCoreApplication::exec();
}

int runClient(const Options& options) {
    orv::IpcClient client(options.deadlines);
    QObject::connect(&client, &orv::IpcClient::ready, [] { report({{"ready", true}}); });
    QObject::connect(&client, &orv::IpcClient::disconnected, [] {
        report({{"disconnected", true}});
    });
    QObject::connect(
        &client, &orv::IpcClient::notification, [](const QString& event, const orv::Json& params) {
            report({{"notification", QJsonObject{{"event", event}, {"params", params}}}});
        });
    // Kept as text because `connectTo` takes the key over by move; each "connect" needs a new one
    // made from it.
    QByteArray keyHex;
    bool keyRead = options.loadKey;
    auto connectNow = [&] {
        // With `--load-key` there is no hex text, and the next line replaces this value. The key
        // is loaded anew for each attempt.
        orv::Result<orv::SecureBytes> key = keyFromHex(keyHex);
        if (options.loadKey) key = orv::loadIpcKey(options.directory, false);
        // A key that cannot be loaded is reported as a failed "connect", without trying the
        // connection.
        const auto result = key.ok() ? client.connectTo(options.directory, std::move(key).value())
                                     : orv::Result<QJsonObject>(key.error());
        report({{"connect", outcome(result)}});
    };
    if (keyRead) connectNow();
    LineReader reader([&](const QByteArray& line) {
        if (!keyRead) {
            keyHex = line;
            keyRead = true;
            connectNow();
            return;
        }
        const QList<QByteArray> words = line.split(' ');
        const QByteArray command = words.value(0);
        if (command == "connect") {
            connectNow();
        } else if (command == "call") {
            const QString tag = QString::fromUtf8(words.value(1));
            // The inner search starts at the tag and finds the space behind it, the outer one the
            // space behind the method. In `call t1 echo {"a":1}` these are at 7 and 12, so the
            // JSON starts at 13 and may contain spaces.
            const qsizetype at = line.indexOf(' ', line.indexOf(' ', 5) + 1);
            client.call(QString::fromUtf8(words.value(2)),
                        QJsonDocument::fromJson(line.mid(at + 1)).object(),
                        [tag](orv::Result<QJsonObject> result) {
                            QJsonObject reply = outcome(result);
                            reply.insert("tag", tag);
                            report({{"reply", reply}});
                        });
        } else if (command == "close") {
            client.close();
        } else if (command == "exit") {
            QCoreApplication::quit();
        }
    });
    return QCoreApplication::exec();
}

int runRaw(const QString& path) {
    QLocalSocket socket;
    qint64 received = 0;
    QObject::connect(&socket, &QLocalSocket::readyRead,
                     [&] { received += socket.readAll().size(); });
    socket.connectToServer(path);
    const bool connected = socket.waitForConnected(5000);
    // The body is empty because `waitForReadyRead` delivers `readyRead`, whose handler does the
    // counting. The loop ends when the other side closes or when nothing arrives for three
    // seconds.
    while (connected && socket.state() == QLocalSocket::ConnectedState &&
           socket.waitForReadyRead(3000)) {
    }
    // Adds whatever is still in the buffer after the loop, so bytes that came just before the
    // close are counted.
    received += socket.readAll().size();
    // "closed" is also true if no connection was ever made, so it has to be read together with
    // "connected".
    report({{"connected", connected},
            {"received", received},
            {"closed", socket.state() != QLocalSocket::ConnectedState}});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    orv::prepareProcess();
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    // Empty when no argument was given, which matches no mode and leads to the usage text.
    const QString mode = arguments.value(1);
    if (mode == "server") return runServer(parseOptions(arguments));
    if (mode == "client") return runClient(parseOptions(arguments));
    if (mode == "raw") return runRaw(arguments.value(2));
    std::fputs("usage: ipc_test_peer server|client <directory> [options] | raw <socket>\n", stderr);
    return 64;
}
