/*
 * Runs the migration host as a child process and talks to it first over its standard streams, then
 * over an IPC channel. The expected order is start, key line, readiness, connect and then calls,
 * because readiness() stores the channel directory that connecting needs. The key made in the
 * constructor serves both the key line and the connection. Output read along the way is collected
 * in output_, so later checks see all that was read so far.
 */
#include "storage/tests/migrating_program.h"

#include <QJsonDocument>

#include "core/tests/ipc_test_support.h"
#include "tests/support/wait.h"

namespace orv::test {

QString migrationHostProgram() { return QStringLiteral(ORV_MIGRATION_HOST); }

MigratingProgram::MigratingProgram() : key_(randomKey()) {}

MigratingProgram::~MigratingProgram() {
    // The client goes first, so the connection is closed before the process is killed.
    client_.reset();
    if (running()) kill();
}

void MigratingProgram::start(const QString& legacyDir, const QString& dataDir,
                             const QStringList& extra) {
    process_.start(migrationHostProgram(),
                   QStringList{"--legacy-dir", legacyDir, "--data-dir", dataDir} + extra);
    process_.waitForStarted();
}

void MigratingProgram::startWithInputFile(const QString& legacyDir, const QString& dataDir,
                                          const QString& inputFile) {
    // QProcess takes the redirection into account when it starts, so it has to be set before
    // start().
    process_.setStandardInputFile(inputFile);
    start(legacyDir, dataDir);
}

void MigratingProgram::writeInput(const QByteArray& bytes) {
    process_.write(bytes);
    process_.waitForBytesWritten();
}

void MigratingProgram::closeInput() { process_.closeWriteChannel(); }

std::optional<QJsonObject> MigratingProgram::readiness(int timeoutMs) {
    // The wait also ends when the process exits, so a failed start doesn't use up the whole
    // timeout.
    const bool line = waitUntil(
        [&] {
            output_ += process_.readAllStandardOutput();
            return output_.contains('\n') || !running();
        },
        timeoutMs);
    // Picks up output that arrived between the last read and the exit.
    output_ += process_.readAllStandardOutput();
    // Text without a closing newline is treated as no readiness line.
    if (!line || !output_.endsWith('\n')) return std::nullopt;
    const QJsonObject ready = QJsonDocument::fromJson(output_).object();
    channel_ = ready.value("directory").toString();
    return ready;
}

bool MigratingProgram::connect() {
    client_ = connectAnother();
    return client_ != nullptr;
}

std::unique_ptr<IpcClient> MigratingProgram::connectAnother() {
    auto client = std::make_unique<IpcClient>();
    bool ready = false;
    bool gone = false;
    QObject::connect(client.get(), &IpcClient::ready, [&] { ready = true; });
    QObject::connect(client.get(), &IpcClient::disconnected, [&] { gone = true; });
    // Either signal ends the wait, so a refused connection fails without waiting for the timeout.
    if (!client->connectTo(channel_, key_).ok() || !waitUntil([&] { return ready || gone; }) ||
        !ready) {
        return nullptr;
    }
    // The handlers refer to local variables of this function and must be removed before the client
    // outlives them.
    QObject::disconnect(client.get(), nullptr, nullptr, nullptr);
    return client;
}

Result<QJsonObject> MigratingProgram::call(const QString& method, const QJsonObject& params) {
    if (!client_) return Error{"test", "not connected"};
    return call(*client_, method, params);
}

Result<QJsonObject> MigratingProgram::call(IpcClient& client, const QString& method,
                                           const QJsonObject& params) {
    // Shared with the callback, so a reply that comes after the timeout still has a valid place to
    // write to.
    auto outcome = std::make_shared<std::optional<Result<QJsonObject>>>();
    client.call(method, params, [outcome](Result<QJsonObject> result) { *outcome = result; });
    if (!waitUntil([&] { return outcome->has_value(); }, 10000)) {
        return Error{"test", "no reply"};
    }
    return **outcome;
}

void MigratingProgram::disconnect() {
    // The client object is kept, so a later call() still goes to it and doesn't return "not
    // connected".
    if (client_) client_->close();
}

int MigratingProgram::waitForExit(int timeoutMs) {
    if (!waitUntil([&] { return !running(); }, timeoutMs)) return -1;
    // Called for its effect: it moves the remaining error output into error_.
    standardError();
    output_ += process_.readAllStandardOutput();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

void MigratingProgram::kill() {
    process_.kill();
    process_.waitForFinished();
}

}  // namespace orv::test
