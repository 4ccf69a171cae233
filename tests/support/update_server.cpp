/*
 * Runs a Python server as a child process and steers it through a separate control port, while the
 * programs under test use its HTTPS port. The constructor picks the certificate, starts the
 * process and waits for a file that names both ports. Callers check error() before anything else,
 * since a failed start leaves the ports at 0. Later calls are each one blocking controlPeer()
 * exchange; only those for artifacts and the request log use the answer.
 */
#include "tests/support/update_server.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include "tests/support/peer_control.h"
#include "tests/support/peer_env.h"

namespace orv::test {

struct UpdateServer::Impl {
    // Passed to the server, which announces its ports in a file here.
    QTemporaryDir scratch;
    QProcess process;
    QString error;
    int port = 0;
    int controlPort = 0;
};

UpdateServer::UpdateServer(Certificate certificate) : impl(std::make_unique<Impl>()) {
    const QString prefix =
        certificate == Certificate::Trusted ? "TEST_CA_SERVER" : "TEST_CA_ROGUE_SERVER";
    const QString cert = peerValue("test-ca", prefix + "_CERT");
    const QString key = peerValue("test-ca", prefix + "_KEY");
    if (cert.isEmpty() || key.isEmpty()) {
        impl->error = "the test-ca fixture published no server certificate";
        return;
    }
    // The server's error output appears in the test's own, where a Python traceback can be read.
    impl->process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    impl->process.start("/usr/bin/python3", {sourcePath("tests/peers/update_server.py"), cert, key,
                                             impl->scratch.path()});
    QFile ports(impl->scratch.filePath("ports"));
    QDeadlineTimer deadline(15000);
    // No event loop runs here, so the appearance of the file is the signal, looked for every 20 ms
    // for up to 15 seconds.
    while (!ports.exists() && !deadline.hasExpired() &&
           impl->process.state() != QProcess::NotRunning) {
        QThread::msleep(20);
    }
    if (!ports.open(QIODevice::ReadOnly)) {
        impl->error = "the fake update server did not start";
        return;
    }
    // The file holds two numbers, so "40001 40002" gives port 40001 and control port 40002.
    // Another count of numbers, or text toInt() cannot read, leaves a 0 that the check below
    // reports.
    const QList<QByteArray> numbers = ports.readAll().trimmed().split(' ');
    if (numbers.size() == 2) {
        impl->port = numbers[0].toInt();
        impl->controlPort = numbers[1].toInt();
    }
    if (impl->port == 0 || impl->controlPort == 0) impl->error = "the update server wrote no ports";
}

UpdateServer::~UpdateServer() {
    impl->process.kill();
    // Waiting for the end keeps the scratch directory from being deleted under a server still
    // running.
    impl->process.waitForFinished(5000);
}

QString UpdateServer::error() const { return impl->error; }

QUrl UpdateServer::origin() const {
    return QUrl(QStringLiteral("https://localhost:%1").arg(impl->port));
}

QUrl UpdateServer::url(const QString& path) const {
    // Strict parsing makes a malformed path an invalid URL instead of quietly correcting it.
    return QUrl(origin().toString() + path, QUrl::StrictMode);
}

UpdateServer::Artifact UpdateServer::artifact(const QJsonObject& request) {
    const QJsonObject answer =
        QJsonDocument::fromJson(controlPeer(impl->controlPort, "POST", "/artifact", request))
            .object();
    // toInteger() keeps sizes beyond 32 bits, such as 5000000000. After a failed exchange the
    // strings are empty and the size is 0.
    return {answer["sha256"].toString(), answer["path"].toString(), answer["size"].toInteger(),
            answer["etag"].toString().toUtf8()};
}

UpdateServer::Artifact UpdateServer::addArtifact(qint64 size, int seed) {
    // Just the size and seed cross the control port, so a large artifact costs no transfer.
    return artifact({{"size", size}, {"seed", seed}});
}

UpdateServer::Artifact UpdateServer::addArtifact(const QByteArray& bytes) {
    // Base64 carries bytes that are not valid text through JSON unchanged.
    return artifact({{"base64", QString::fromLatin1(bytes.toBase64())}});
}

UpdateServer::Artifact UpdateServer::addArtifactFile(const QString& path) {
    return artifact({{"file", path}});
}

void UpdateServer::script(const QString& path, const QJsonObject& reply, int times) {
    controlPeer(impl->controlPort, "POST", "/script",
                {{"path", path}, {"reply", reply}, {"times", times}});
}

void UpdateServer::release(const QString& gate) {
    controlPeer(impl->controlPort, "POST", "/release", {{"gate", gate}});
}

void UpdateServer::issueReportGrants(const QByteArray& token, const QJsonObject& grant,
                                     const QStringList& drop) {
    controlPeer(impl->controlPort, "POST", "/reporting",
                {{"token", QString::fromUtf8(token)},
                 {"grant", grant},
                 {"drop", QJsonArray::fromStringList(drop)}});
}

void UpdateServer::reset() { controlPeer(impl->controlPort, "POST", "/reset"); }

QJsonArray UpdateServer::requests() const {
    // A failed exchange gives an empty array, just as a server without requests does.
    return QJsonDocument::fromJson(controlPeer(impl->controlPort, "GET", "/requests")).array();
}

QJsonValue UpdateServer::header(const QJsonObject& request, const QString& name) {
    const QJsonObject headers = request["headers"].toObject();
    // QJsonObject looks keys up by exact case, so the names are compared one by one: "etag" finds
    // "ETag".
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) return it.value();
    }
    // A header sent with an empty value comes back as an empty string, so null stays distinct from
    // it.
    return QJsonValue::Null;
}

}  // namespace orv::test
