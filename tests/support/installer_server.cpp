/*
 * Runs a Python download server as a child process, serving HTTPS on one port and taking orders on
 * another. Construction blocks until the server has written both ports into a scratch file, or
 * records in error() why it has not. After that, route() sets the reply for a path, url() gives
 * the address to fetch, and requests() reads back the log.
 */
#include "tests/support/installer_server.h"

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
struct InstallerServer::Impl {
    QTemporaryDir scratch;
    QProcess process;
    QString error;
    int port = 0;
    int controlPort = 0;
};

InstallerServer::InstallerServer(Certificate certificate, const QString& address, int port)
    : impl(std::make_unique<Impl>()) {
    const QString prefix =
        certificate == Certificate::Trusted ? "TEST_CA_SERVER" : "TEST_CA_ROGUE_SERVER";
    const QString cert = peerValue("test-ca", prefix + "_CERT");
    const QString key = peerValue("test-ca", prefix + "_KEY");
    if (cert.isEmpty() || key.isEmpty()) {
        impl->error = "the test-ca fixture published no server certificate";
        return;
    }
    QStringList arguments{sourcePath("tests/peers/installer-server.py"), cert, key,
                          impl->scratch.path()};
    // The port is passed on only together with an address; without an address it has no effect.
    if (!address.isEmpty()) arguments << address << QString::number(port);
    impl->process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    impl->process.start("/usr/bin/python3", arguments);
    QFile ports(impl->scratch.filePath("ports"));
    QDeadlineTimer deadline(15000);
    // A process that failed to start or has exited ends the wait early, instead of using up the 15
    // seconds.
    while (!ports.exists() && !deadline.hasExpired() &&
           impl->process.state() != QProcess::NotRunning) {
        QThread::msleep(20);
    }
    if (!ports.open(QIODevice::ReadOnly)) {
        impl->error = "the installer download server did not start";
        return;
    }
    const QList<QByteArray> numbers = ports.readAll().trimmed().split(' ');
    if (numbers.size() == 2) {
        impl->port = numbers[0].toInt();
        impl->controlPort = numbers[1].toInt();
    }
    // 0 is the initial value and also what toInt() gives for a bad number, so one zero is enough
    // to report failure.
    if (impl->port == 0 || impl->controlPort == 0) {
        impl->error = "the installer download server wrote no ports";
    }
}

InstallerServer::~InstallerServer() {
    impl->process.kill();
    impl->process.waitForFinished(5000);
}

QString InstallerServer::error() const { return impl->error; }

int InstallerServer::port() const { return impl->port; }

QUrl InstallerServer::url(const QString& path) const {
    return QUrl(QStringLiteral("https://localhost:%1%2").arg(impl->port).arg(path));
}

void InstallerServer::route(const QString& path, const QJsonObject& reply) {
    controlPeer(impl->controlPort, "POST", "/route", {{"path", path}, {"reply", reply}});
}

void InstallerServer::reset() { controlPeer(impl->controlPort, "POST", "/reset"); }

QJsonArray InstallerServer::requests() const {
    // An answer that is not a JSON array reads as an empty log.
    return QJsonDocument::fromJson(controlPeer(impl->controlPort, "GET", "/requests")).array();
}

}  // namespace orv::test
