/*
 * Runs a Python HTTPS service as a child process and steers it through a second port kept for
 * control. The constructor hands over a certificate pair and a scratch directory, then waits for
 * the service to write both port numbers into a file there. Scripting it and reading its logs are
 * control requests with JSON bodies or answers. Check error() first, because a failed start is
 * reported only there. Two free functions tell whether the test CA is installed and add it to this
 * process.
 */
#include "tests/support/fake_cloud.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include "tests/support/peer_control.h"
#include "tests/support/peer_env.h"

namespace orv::test {

struct FakeCloud::Impl {
    QTemporaryDir scratch;
    QProcess process;
    QString error;
    int port = 0;
    int controlPort = 0;
};

FakeCloud::FakeCloud(Certificate certificate) : impl(std::make_unique<Impl>()) {
    const QString prefix =
        certificate == Certificate::Trusted ? "TEST_CA_SERVER" : "TEST_CA_ROGUE_SERVER";
    const QString cert = peerValue("test-ca", prefix + "_CERT");
    const QString key = peerValue("test-ca", prefix + "_KEY");
    if (cert.isEmpty() || key.isEmpty()) {
        impl->error = "the test-ca fixture published no server certificate";
        return;
    }
    impl->process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    impl->process.start("/usr/bin/python3",
                        {sourcePath("tests/peers/fake-cloud.py"), cert, key, impl->scratch.path()});
    QFile ports(impl->scratch.filePath("ports"));
    QDeadlineTimer deadline(15000);
    // The appearance of the file is the start signal. The loop gives up after 15 seconds, or at
    // once when the process could not start or has exited; without the file, open() below fails
    // and sets the error.
    while (!ports.exists() && !deadline.hasExpired() &&
           impl->process.state() != QProcess::NotRunning) {
        QThread::msleep(20);
    }
    if (!ports.open(QIODevice::ReadOnly)) {
        impl->error = "the fake cloud service did not start";
        return;
    }
    const QList<QByteArray> numbers = ports.readAll().trimmed().split(' ');
    // Content such as "40001 40002" gives both ports. Any other number of fields leaves them 0,
    // and toInt() answers 0 for text that is no number, so the check below catches both cases.
    if (numbers.size() == 2) {
        impl->port = numbers[0].toInt();
        impl->controlPort = numbers[1].toInt();
    }
    if (impl->port == 0 || impl->controlPort == 0) impl->error = "the fake cloud wrote no ports";
}

FakeCloud::~FakeCloud() {
    // kill() only sends the signal; the wait lets the process end before its scratch directory is
    // removed.
    impl->process.kill();
    impl->process.waitForFinished(5000);
}

QString FakeCloud::error() const { return impl->error; }

QUrl FakeCloud::url() const { return QUrl(QStringLiteral("https://localhost:%1").arg(impl->port)); }

int FakeCloud::port() const { return impl->port; }

void FakeCloud::script(const QString& key, const QJsonObject& reply, int times) {
    controlPeer(impl->controlPort, "POST", "/script",
                {{"key", key}, {"reply", reply}, {"times", times}});
}

void FakeCloud::unscript(const QString& key) {
    controlPeer(impl->controlPort, "POST", "/unscript", {{"key", key}});
}

void FakeCloud::reset() { controlPeer(impl->controlPort, "POST", "/reset"); }

void FakeCloud::revoke(const QByteArray& token) {
    controlPeer(impl->controlPort, "POST", "/revoke", {{"token", QString::fromUtf8(token)}});
}

QJsonObject FakeCloud::printerSupport(const QJsonObject& settings) {
    return QJsonDocument::fromJson(
               controlPeer(impl->controlPort, "POST", "/printer-support", settings))
        .object();
}

QJsonArray FakeCloud::requests() const {
    return QJsonDocument::fromJson(controlPeer(impl->controlPort, "GET", "/requests")).array();
}

QJsonArray FakeCloud::requests(const QString& key) const {
    QJsonArray matching;
    for (const QJsonValue& entry : requests()) {
        const QJsonObject request = entry.toObject();
        // The match is exact and case-sensitive: "GET /a" finds neither "get /a" nor "GET /a/b".
        if (request["method"].toString() + " " + request["path"].toString() == key) {
            matching.append(request);
        }
    }
    return matching;
}

QJsonArray FakeCloud::telemetry() const {
    return QJsonDocument::fromJson(controlPeer(impl->controlPort, "GET", "/telemetry")).array();
}

QString testCaUnavailable() {
    const QString reason = peerValue("test-ca", "TEST_CA_UNAVAILABLE");
    // A reason given by the fixture goes before the general text below.
    if (!reason.isEmpty()) return reason;
    if (peerValue("test-ca", "TEST_CA_INSTALLED").isEmpty()) {
        return "the test-ca fixture did not install a CA";
    }
    return {};
}

bool trustTestCaInProcess() {
    const QList<QSslCertificate> ca =
        QSslCertificate::fromPath(peerValue("test-ca", "TEST_CA_CERT"), QSsl::Pem);
    if (ca.isEmpty()) return false;
    // defaultConfiguration() returns a copy, so the added CA counts only once the copy is set
    // back. Sockets that exist already keep the configuration they have.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(ca);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}

}  // namespace orv::test
