/*
 * Carries out a single collector request from the command line. It loads the key for the data
 * directory, reads the parameters from standard input, connects, and then waits in the Qt event
 * loop for a reply, a time-out or a disconnection. Whichever comes first is printed as one line
 * and decides the exit code. Failures before the connection has started are thrown to the caller
 * instead of printed here.
 */
#include "service/request_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <memory>
#include <optional>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QObject>
#include <QScopeGuard>
#include <QTimer>

#include "core/ipc_client.h"
#include "core/ipc_key.h"
#include "core/platform/ownership.h"

namespace orv {
namespace {

constexpr qsizetype kMaxRequestBytes = 1'048'576;

[[noreturn]] void failInput(const char* message) { throwError("input", message); }

// Up to limit bytes; empty when the descriptor cannot be read to its end.
std::optional<QByteArray> readUpTo(int descriptor, qsizetype limit) {
    QByteArray data;
    data.resize(limit);
    qsizetype used = 0;
    while (used < limit) {
        const ssize_t count = ::read(descriptor, data.data() + used, std::size_t(limit - used));
        // Zero means the end of the input; a shorter read than asked for is normal on a pipe and
        // simply continues the loop.
        if (count == 0) break;
        if (count < 0) {
            // A signal interrupted the read before any data came, so it is tried again.
            if (errno == EINTR) continue;
            wipeByteArray(data);
            return std::nullopt;
        }
        used += count;
    }
    // The buffer was sized to the full limit up front; what lies past the bytes read is not input.
    data.truncate(used);
    return data;
}

}  // namespace

int printReply(const Result<QJsonObject>& reply, std::ostream& stream) {
    const QJsonObject line = reply.ok() ? QJsonObject{{"result", reply.value()}}
                                        : QJsonObject{{"error", reply.error().toJson()}};
    stream << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() << '\n';
    stream.flush();
    return reply.ok() ? 0 : 1;
}

int localRequest(QCoreApplication& app, const QString& directory, const QString& method,
                 const QJsonObject& params, SecureBytes key) {
    return localRequest(app, directory, method, params, std::move(key), std::cout,
                        kLocalRequestTimeoutMs);
}

int localRequest(QCoreApplication& app, const QString& directory, const QString& method,
                 const QJsonObject& params, SecureBytes key, std::ostream& output, int timeoutMs) {
    // Reply, time-out and disconnection race; only the first one is printed.
    std::optional<int> outcome;
    QTimer timer;
    timer.setSingleShot(true);
    auto client = std::make_unique<IpcClient>();
    // Captures locals by reference, which holds because the event loop runs inside this function.
    // The first call sets outcome and later ones return at once, so a second line is never
    // printed.
    const auto finish = [&](const Result<QJsonObject>& reply) {
        if (outcome) return;
        timer.stop();
        outcome = printReply(reply, output);
        app.exit(*outcome);
    };
    QObject::connect(&timer, &QTimer::timeout, &timer, [&] {
        finish(Error{"timeout", "Local collector request timed out"});
    });
    QObject::connect(client.get(), &IpcClient::disconnected, &timer, [&] {
        finish(Error{"disconnected", "Local collector is unavailable"});
    });
    IpcClient* const connection = client.get();
    // The request is sent only after the client reports ready.
    QObject::connect(connection, &IpcClient::ready, &timer, [&, connection] {
        connection->call(method, params, [&](Result<QJsonObject> reply) { finish(reply); });
    });

    const Result<QJsonObject> started = connection->connectTo(directory, std::move(key));
    // Placed ahead of the throw, so a failed start clears the key as well.
    key.clear();
    if (!started.ok()) throw started.error();
    timer.start(timeoutMs);
    // A reply that came before the loop runs has already asked it to end.
    if (!outcome) app.exec();
    // The client goes while the timer and the locals its handlers refer to still exist.
    client.reset();
    // If something else ended the loop before any outcome, the exit code is 1.
    return outcome.value_or(1);
}

QJsonObject readRequestParams(int descriptor) {
    // Fails when the descriptor is not open, for instance when the process was started with
    // standard input closed.
    if (::fcntl(descriptor, F_GETFL) < 0) failInput("Provide JSON request parameters on stdin");
    // One byte more than allowed is requested so that too much can be told from just enough:
    // 1,048,576 bytes pass, while 1,048,577 are refused below.
    std::optional<QByteArray> input = readUpTo(descriptor, kMaxRequestBytes + 1);
    if (!input) failInput("Provide JSON request parameters on stdin");
    // Params may carry passwords: the raw text does not outlive the parse.
    const auto wipe = qScopeGuard([&] { wipeByteArray(*input); });
    if (input->size() > kMaxRequestBytes) failInput("Local request exceeds 1 MiB");
    // The range from tab to carriage return covers the codes 9 to 13. Empty input counts as blank
    // too, because all_of is true for an empty range.
    const bool blank = std::all_of(input->cbegin(), input->cend(),
                                   [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
    if (blank) return {};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*input, &error);
    // Valid JSON that is not an object, such as [1], is refused like malformed text.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        failInput("Invalid JSON request parameters");
    }
    return document.object();
}

int runRequestMode(QCoreApplication& app, const QString& dataDirectory, const QString& method) {
    const QString directory =
        unwrap(ensurePrivateDirectory(dataDirectory, false)).value("directory").toString();
    // The directory and key are settled before standard input is read, so a failure there is
    // reported without waiting for the parameters.
    SecureBytes key = unwrap(loadIpcKey(directory, false));
    const QJsonObject params = readRequestParams(STDIN_FILENO);
    return localRequest(app, directory, method, params, std::move(key));
}

}  // namespace orv
