#pragma once

#include <ostream>

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"
#include "core/secure_bytes.h"

class QCoreApplication;

namespace orv {

// Writes one reply line, {"result":...} or {"error":{"code":...,"message":...}}, and flushes it.
// Answers the exit code of that line: 0 for a result, 1 for an error.
int printReply(const Result<QJsonObject>& reply, std::ostream& stream);

// How long a command-line request may take from the start of the connection to its reply.
inline constexpr int kLocalRequestTimeoutMs = 31'000;

// Sends one request to the collector serving the directory and prints its reply line on the output
// (standard output by default); answers the line's exit code. Takes the key, which is wiped on
// every way out. A connection that cannot start throws its orv::Error.
int localRequest(QCoreApplication& app, const QString& directory, const QString& method,
                 const QJsonObject& params, SecureBytes key);
int localRequest(QCoreApplication& app, const QString& directory, const QString& method,
                 const QJsonObject& params, SecureBytes key, std::ostream& output, int timeoutMs);

// The request params from a descriptor read to its end: at most 1,048,576 bytes; blank means {}.
// Throws "input" errors.
QJsonObject readRequestParams(int descriptor);

// The command-line request mode for the data directory: params from standard input, the reply
// line on standard output. Throws orv::Error for every failure before the request is sent.
int runRequestMode(QCoreApplication& app, const QString& dataDirectory, const QString& method);

}  // namespace orv
