/*
 * Gives IPC tests a private directory tree, a peer program in its own process and a local socket
 * client driven by hand. Both readers work alike: a Qt signal handler collects bytes and queues
 * the JSON objects it splits off, and next() waits for an object and takes it out. The peer's
 * output is split at newlines, the socket's at length prefixes.
 */
#include "core/tests/ipc_test_support.h"

#include <openssl/rand.h>

#include <algorithm>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QThread>
#include <QtEndian>

#include "core/platform/ipc_socket_path.h"

namespace orv::test {

// The old variables are read in the initialiser list, before the body overwrites them.
IpcScratch::IpcScratch()
    : root_(QDir(dir_.path()).canonicalPath()),
      savedRuntime_(qgetenv("XDG_RUNTIME_DIR")),
      savedConfig_(qgetenv("XDG_CONFIG_HOME")) {
    QDir().mkdir(runtimeDirectory());
    QFile::setPermissions(runtimeDirectory(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDirectory()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root_ + "/config"));
}

IpcScratch::~IpcScratch() {
    for (const auto& [name, saved] : {std::pair{"XDG_RUNTIME_DIR", savedRuntime_},
                                      std::pair{"XDG_CONFIG_HOME", savedConfig_}}) {
        // A null array means the variable was not set at all, which differs from set but empty, so
        // it is removed again.
        if (saved.isNull()) {
            qunsetenv(name);
        } else {
            qputenv(name, saved);
        }
    }
}

QString IpcScratch::socketPath() const { return ipcSocketPath(dataDirectory()).value(); }

SecureBytes randomKey() {
    QByteArray bytes(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), 32);
    return SecureBytes(bytes);
}

QByteArray keyHex(const SecureBytes& key) { return key.toByteArray().toHex(); }

QString peerProgram() { return QStringLiteral(ORV_IPC_TEST_PEER); }

PeerProcess::PeerProcess() {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { readLines(); });
}

PeerProcess::~PeerProcess() {
    if (process_.state() != QProcess::NotRunning) {
        // The child sees the end of its input and gets three seconds to exit; after that it is
        // killed, and the second wait reaps it.
        process_.closeWriteChannel();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }
}

void PeerProcess::start(const QStringList& arguments, const QStringList& wrapper) {
    if (wrapper.isEmpty()) {
        process_.start(peerProgram(), arguments);
    } else {
        process_.start(wrapper.first(), wrapper.mid(1) + QStringList{peerProgram()} + arguments);
    }
    process_.waitForStarted(5000);
}

void PeerProcess::send(const QByteArray& line) {
    process_.write(line + '\n');
    process_.waitForBytesWritten(1000);
}

void PeerProcess::readLines() {
    buffer_.append(process_.readAllStandardOutput());
    // An unfinished last line stays in buffer_ until more output completes it. A line that is no
    // JSON object is queued as an empty one, which next() cannot match.
    for (qsizetype end; (end = buffer_.indexOf('\n')) >= 0;) {
        lines_.append(QJsonDocument::fromJson(buffer_.left(end)).object());
        buffer_.remove(0, end + 1);
    }
}

std::optional<QJsonObject> PeerProcess::next(const QString& key, int timeoutMs) {
    std::optional<QJsonObject> found;
    waitUntil(
        [&] {
            // Objects without the key stay queued in order, so a later call for another key still
            // finds them.
            for (qsizetype i = 0; i < lines_.size(); ++i) {
                if (lines_[i].contains(key)) {
                    found = lines_.takeAt(i);
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

QList<QJsonObject> PeerProcess::unread() { return lines_; }

void PeerProcess::sync() {
    send("ping");
    next("done");
}

void FrameSplitter::feed(const QByteArray& bytes) {
    pending_.append(bytes);
    while (!failed_ && pending_.size() >= 4) {
        const quint32 length = qFromBigEndian<quint32>(pending_.constData());
        // A frame is taken only when whole: "{}" needs 4 + 2 = 6 bytes, and with 5 pending it
        // waits for the next feed.
        if (pending_.size() < 4 + qsizetype(length)) break;
        const QJsonDocument document = QJsonDocument::fromJson(pending_.mid(4, length));
        pending_.remove(0, 4 + length);
        // This ends splitting for good, though an empty object is still queued for the bad frame.
        if (!document.isObject()) failed_ = true;
        objects.append(document.object());
    }
}

RawClient::RawClient(const QString& path) : socket_(std::make_unique<QLocalSocket>()) {
    // Connected before the socket so that no early bytes are missed. The handler captures this, so
    // the client must stay at one address.
    QObject::connect(socket_.get(), &QLocalSocket::readyRead, [this] {
        const QByteArray bytes = socket_->readAll();
        received_ += bytes.size();
        frames_.feed(bytes);
    });
    socket_->connectToServer(path);
    socket_->waitForConnected(5000);
}

void RawClient::stall() {
    // With the handler gone and room for one byte in Qt's buffer, later data stays in the socket,
    // and received_ and the queue stop growing.
    socket_->disconnect();
    socket_->setReadBufferSize(1);
}

int RawClient::events(const QString& name) {
    QCoreApplication::processEvents();
    return int(std::count_if(frames_.objects.begin(), frames_.objects.end(),
                             [&](const QJsonObject& o) { return o.value("event") == name; }));
}

bool RawClient::connected() const { return socket_->state() == QLocalSocket::ConnectedState; }

void RawClient::send(const QJsonObject& object) { sendBytes(frameOf(object)); }

void RawClient::sendBytes(const QByteArray& bytes) {
    socket_->write(bytes);
    socket_->flush();
}

std::optional<QJsonObject> RawClient::next(int timeoutMs) {
    auto& objects = frames_.objects;
    // A closed connection ends the wait too, yet objects queued before it are still handed out.
    if (!waitUntil([&] { return !objects.isEmpty() || !connected(); }, timeoutMs) ||
        objects.isEmpty()) {
        return std::nullopt;
    }
    return objects.takeFirst();
}

QJsonObject RawClient::challenge(int timeoutMs) { return next(timeoutMs).value_or(QJsonObject{}); }

bool RawClient::authenticate(const SecureBytes& key) {
    const QJsonObject challenged = challenge();
    const QString serverNonce = challenged.value("serverNonce").toString();
    const QString clientNonce = makeRandomNonce().value();
    const auto proof = ipcProof(key, "client", serverNonce, clientNonce);
    if (!proof.ok()) return false;
    send({{"version", 1},
          {"type", "authenticate"},
          {"serverNonce", serverNonce},
          {"clientNonce", clientNonce},
          {"proof", proof.value()}});
    const auto answer = next();
    return answer && answer->value("type") == "authenticated" &&
           verifyIpcProof(key, "server", serverNonce, clientNonce,
                          answer->value("proof").toString());
}

bool RawClient::closedSilently(int timeoutMs) {
    // The byte count catches a partial frame, which does not reach the queue. Objects received
    // earlier must have been taken, or the result is false.
    const qint64 before = received_;
    return waitUntil([&] { return !connected(); }, timeoutMs) && received_ == before &&
           frames_.objects.isEmpty();
}

QJsonObject request(qint64 id, const QString& method, const QJsonObject& params) {
    return {{"version", 1}, {"id", id}, {"method", method}, {"params", params}};
}

QByteArray frameOf(const QJsonObject& object) {
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    QByteArray frame(4, Qt::Uninitialized);
    // The length counts UTF-8 bytes, not characters: "{}" gives 00 00 00 02 7b 7d.
    qToBigEndian<quint32>(quint32(text.size()), frame.data());
    return frame + text;
}

}  // namespace orv::test
