// One message with a 2 MiB image (about 2.8 MB of base64) to the aiosmtpd peer over STARTTLS and
// AUTH on loopback, beside Python's smtplib sending the same bytes to the same server. Starts the
// test CA and the mail servers itself (from tests/peers) and stops them at the end.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include "email/message.h"
#include "email/notification_card.h"
#include "email/smtp_client.h"

namespace {

using namespace orv::email;

// Two senders are timed with a large message built by largeMessage(), against one server whose
// port and certificate are read from files that the peer scripts leave behind. main() points this
// at its temporary directory, starts the CA and then the mail server, and adds the CA to Qt's
// default TLS configuration before the first connection. The helpers below use the pointer, so
// they may be called only after main() has set it.
QTemporaryDir* peers = nullptr;
QString peerValue(const QString& fixture, const QString& key) {
    QFile file(peers->filePath(fixture + "/env"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray& line : file.readAll().split('\n')) {
        // Matching the equals sign as well keeps a key from matching a longer one that starts the
        // same way. TEST_CA_CERT has 12 characters, so its value begins at index 13.
        if (line.startsWith(key.toUtf8() + "=")) return QString::fromUtf8(line.mid(key.size() + 1));
    }
    return {};
}

// Blocks until the script exits. QProcess::execute gives a negative number when the script cannot
// start or crashes, so that counts as failure too.
bool peer(const QString& script, const QString& action, const QString& fixture) {
    return QProcess::execute(QString(ORV_SOURCE_DIR) + "/tests/peers/" + script,
                             {action, peers->filePath(fixture)}) == 0;
}

QByteArray largeMessage() {
    // Only the 8-byte PNG signature is real; the bytes after it are noise up to the largest image
    // size.
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    png.resize(kMaxImageBytes);
    // The fixed seed gives the same image bytes in every call.
    QRandomGenerator generator(11);
    for (qsizetype i = 8; i < png.size(); ++i) png[i] = static_cast<char>(generator.bounded(256));
    Delivery delivery = sampleDelivery(QDateTime::currentDateTimeUtc());
    delivery.recipient = "ops@example.com";
    Settings settings;
    settings.senderEmail = "alerts@example.com";
    return buildMessage(delivery, settings, png).value();
}

Settings serverSettings() {
    Settings settings;
    settings.host = "127.0.0.1";
    settings.port = peerValue("smtp-server", "SMTP_STARTTLS_PORT").toUShort();
    settings.username = "mailer";
    settings.senderEmail = "alerts@example.com";
    return settings;
}

void BM_SmtpClientLargeMessage(benchmark::State& state) {
    const QByteArray message = largeMessage();
    // One client serves all iterations, while the event loop and the result are new each time.
    SmtpClient client;
    Delivery delivery;
    delivery.recipient = "ops@example.com";
    for (auto _ : state) {
        QEventLoop loop;
        SmtpResult result;
        // send() reports through the last callback, which ends the event loop. quit() has no
        // effect on a loop that is not yet running, so this relies on the callback coming during
        // exec(), not from inside send().
        client.send(
            serverSettings(), orv::SecureBytes(QByteArray("s3cret pass")), delivery, message,
            [](Phase) -> orv::Result<bool> { return true; },
            [&](const SmtpResult& r) {
                result = r;
                loop.quit();
            });
        loop.exec();
        if (result.kind != SmtpKind::Accepted)
            state.SkipWithError(result.error.toUtf8().constData());
    }
    state.SetBytesProcessed(state.iterations() * message.size());
}
BENCHMARK(BM_SmtpClientLargeMessage)->Unit(benchmark::kMillisecond)->Iterations(10);

// Python's time for the same bytes, the mean of ten, reported as the manual time of one iteration.
void BM_PythonSmtplibLargeMessage(benchmark::State& state) {
    const QByteArray message = largeMessage();
    QFile file(peers->filePath("message.eml"));
    file.open(QIODevice::WriteOnly);
    file.write(message);
    file.close();
    for (auto _ : state) {
        QProcess python;
        python.start("/usr/bin/python3",
                     {QString(ORV_SOURCE_DIR) + "/bench/smtp_send.py",
                      peerValue("smtp-server", "SMTP_STARTTLS_PORT"),
                      peerValue("test-ca", "TEST_CA_CERT"), file.fileName(), "10"});
        python.waitForFinished(120000);
        // The script's output is taken as a number of seconds, the unit SetIterationTime()
        // expects.
        state.SetIterationTime(python.readAllStandardOutput().trimmed().toDouble());
    }
    state.SetBytesProcessed(state.iterations() * message.size());
}
// One iteration is enough because the averaging over ten sends is done in the script.
BENCHMARK(BM_PythonSmtplibLargeMessage)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QTemporaryDir dir;
    peers = &dir;
    // The mail server is started only if the CA did start.
    if (!peer("test-ca.sh", "start", "test-ca") || !peer("smtp-server.sh", "start", "smtp-server"))
        return 1;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(peerValue("test-ca", "TEST_CA_CERT"));
    // The default configuration applies to sockets created afterwards, so this must precede the
    // benchmarks.
    QSslConfiguration::setDefaultConfiguration(configuration);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Stopped in the reverse order of starting, while the temporary directory still exists; it is
    // removed when main() returns.
    peer("smtp-server.sh", "stop", "smtp-server");
    peer("test-ca.sh", "stop", "test-ca");
    return 0;
}
