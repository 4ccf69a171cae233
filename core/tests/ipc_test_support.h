#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QLocalSocket>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "core/ipc_protocol.h"
#include "core/secure_bytes.h"
#include "tests/support/wait.h"

namespace orv::test {

// A private scratch tree: a data directory path (not made), a runtime directory for the endpoints
// and a configuration home, both exported to this process and its children.
class IpcScratch {
public:
    IpcScratch();
    ~IpcScratch();
    // Canonical, so that it is the directory the server reports.
    QString root() const { return root_; }
    QString dataDirectory() const { return root_ + "/data"; }
    QString runtimeDirectory() const { return root_ + "/run"; }
    // Where the endpoint of the data directory lives.
    QString socketPath() const;

private:
    QTemporaryDir dir_;
    QString root_;
    QByteArray savedRuntime_;
    QByteArray savedConfig_;
};

SecureBytes randomKey();
QByteArray keyHex(const SecureBytes& key);

// The test peer program in server or client mode, reporting one JSON object per line.
class PeerProcess {
public:
    PeerProcess();
    ~PeerProcess();
    // Starts the program, optionally through a wrapper (for example another user's runner).
    void start(const QStringList& arguments, const QStringList& wrapper = {});
    void send(const QByteArray& line);
    // The next reported object holding the key, consumed; empty after the timeout.
    std::optional<QJsonObject> next(const QString& key, int timeoutMs = 5000);
    // Every object reported so far and not consumed.
    QList<QJsonObject> unread();
    // Sends "ping" to a server and waits for its answer, so that earlier reports are in.
    void sync();

private:
    void readLines();
    QProcess process_;
    QByteArray buffer_;
    QList<QJsonObject> lines_;
};

QString peerProgram();

// Splits a byte stream into frames without the library's decoder, which is what is under test.
class FrameSplitter {
public:
    void feed(const QByteArray& bytes);
    bool failed() const { return failed_; }
    QList<QJsonObject> objects;

private:
    QByteArray pending_;
    bool failed_ = false;
};

// A client that speaks frames directly, to do what the real client never would.
class RawClient {
public:
    explicit RawClient(const QString& path);
    bool connected() const;
    void send(const QJsonObject& object);
    void sendBytes(const QByteArray& bytes);
    // The next decoded object; empty on a timeout, a bad frame or the end of the connection.
    std::optional<QJsonObject> next(int timeoutMs = 5000);
    // Waits for the challenge and answers it; true when "authenticated" came back with a valid
    // server proof.
    bool authenticate(const SecureBytes& key);
    // The challenge's server nonce once next() has read it.
    QJsonObject challenge(int timeoutMs = 5000);
    // True when the server ends the connection within the time, having sent nothing more.
    bool closedSilently(int timeoutMs = 5000);
    qint64 bytesReceived() const { return received_; }
    QLocalSocket& socket() { return *socket_; }
    // Stops reading, so that what the server writes piles up on its side.
    void stall();
    // Counts the events of that name received so far.
    int events(const QString& name);

private:
    std::unique_ptr<QLocalSocket> socket_;
    FrameSplitter frames_;
    qint64 received_ = 0;
};

// A well-formed request.
QJsonObject request(qint64 id, const QString& method, const QJsonObject& params = {});
QByteArray frameOf(const QJsonObject& object);

}  // namespace orv::test
