#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

#include "core/headers/result.h"
#include "core/ipc_client.h"
#include "core/secure_bytes.h"

namespace orv::test {

// Plays the legacy installation's migrating program: starts migration mode with its standard
// input on a pipe, writes the key line, reads the readiness line and drives the import over the
// channel with that key.
class MigratingProgram {
public:
    MigratingProgram();
    ~MigratingProgram();

    // Starts migration mode; extra arguments go to the stand-in program.
    void start(const QString& legacyDir, const QString& dataDir, const QStringList& extra = {});
    // Starts it with standard input read from a file instead of a pipe.
    void startWithInputFile(const QString& legacyDir, const QString& dataDir,
                            const QString& inputFile);
    void writeInput(const QByteArray& bytes);
    void writeKeyLine() { writeInput(key_.toByteArray().toBase64() + '\n'); }
    void closeInput();

    // The readiness line, or empty when the process printed none within the time.
    std::optional<QJsonObject> readiness(int timeoutMs = 10000);
    // Connects over the channel the readiness line named; true once authenticated.
    bool connect();
    // A second connection with the same key, for calls of a peer that is not bound.
    std::unique_ptr<IpcClient> connectAnother();
    Result<QJsonObject> call(const QString& method, const QJsonObject& params = {});
    static Result<QJsonObject> call(IpcClient& client, const QString& method,
                                    const QJsonObject& params = {});
    void disconnect();

    // Waits for the exit; the exit code, or -1 when it did not end in time or crashed.
    int waitForExit(int timeoutMs = 10000);
    bool running() const { return process_.state() != QProcess::NotRunning; }
    void kill();
    QByteArray standardError() { return error_ += process_.readAllStandardError(); }
    QByteArray standardOutput() const { return output_; }
    const QString& channel() const { return channel_; }

private:
    QProcess process_;
    SecureBytes key_;
    QByteArray output_;
    QByteArray error_;
    QString channel_;
    std::unique_ptr<IpcClient> client_;
};

QString migrationHostProgram();

}  // namespace orv::test
