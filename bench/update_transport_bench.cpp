// A 256 MiB artifact streamed through orv::updates::HttpsTransport beside a plain
// QNetworkAccessManager GET of the same URL (same TLS configuration, every byte read), both from
// the fake update server over TLS. bytes_per_second is the throughput; compare the two rows.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include "tests/support/fake_cloud.h"
#include "tests/support/update_server.h"
#include "updates/https_transport.h"

namespace {

constexpr qint64 kArtifactSize = qint64(256) << 20;

orv::test::UpdateServer* server = nullptr;
QUrl artifactUrl;

void BM_HttpsTransportArtifact(benchmark::State& state) {
    if (!server) return state.SkipWithError("update server not running");
    for (auto _ : state) {
        // A manager per transfer, as the collector has one transport per run.
        orv::updates::HttpsTransport transport;
        QEventLoop loop;
        qint64 received = 0;
        bool ok = false;
        transport.get(
            artifactUrl, 0, {}, [](int, const orv::updates::HeaderMap&) { return true; },
            [&](const QByteArray& chunk) {
                received += chunk.size();
                return true;
            },
            [&](orv::Result<QJsonObject> result) {
                ok = result.ok();
                loop.quit();
            });
        loop.exec();
        if (!ok || received != kArtifactSize) return state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(state.iterations() * kArtifactSize);
}

void BM_PlainGetArtifact(benchmark::State& state) {
    if (!server) return state.SkipWithError("update server not running");
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    for (auto _ : state) {
        QNetworkAccessManager network;
        QNetworkRequest request(artifactUrl);
        request.setSslConfiguration(tls);
        QNetworkReply* reply = network.get(request);
        qint64 received = 0;
        QEventLoop loop;
        QObject::connect(reply, &QIODevice::readyRead,
                         [&] { received += reply->readAll().size(); });
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        received += reply->readAll().size();
        const bool ok = reply->error() == QNetworkReply::NoError;
        delete reply;
        if (!ok || received != kArtifactSize) return state.SkipWithError("request failed");
    }
    state.SetBytesProcessed(state.iterations() * kArtifactSize);
}

BENCHMARK(BM_HttpsTransportArtifact)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_PlainGetArtifact)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

bool writeArtifact(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 written = 0; written < kArtifactSize; written += block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()),
                                              block.size() / 4);
        if (file.write(block) != block.size()) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    QCoreApplication app(argc, argv);
    // A CA of its own, kept out of the system store and trusted only in this process.
    QTemporaryDir peers, store, scratch;
    qputenv("ORV_PEERS_DIR", peers.path().toUtf8());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ORV_TEST_CA_STORE", store.path());
    QProcess ca;
    ca.setProcessEnvironment(environment);
    ca.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ca.start(QStringLiteral(ORV_SOURCE_DIR "/tests/peers/test-ca.sh"),
             {"start", peers.filePath("test-ca")});
    ca.waitForFinished(60000);
    std::unique_ptr<orv::test::UpdateServer> peer;
    const QString artifact = scratch.filePath("artifact");
    if (orv::test::trustTestCaInProcess() && writeArtifact(artifact)) {
        qputenv("ORV_SOURCE_DIR", ORV_SOURCE_DIR);
        peer = std::make_unique<orv::test::UpdateServer>();
        if (peer->error().isEmpty()) {
            const orv::test::UpdateServer::Artifact served = peer->addArtifactFile(artifact);
            if (served.size == kArtifactSize) {
                server = peer.get();
                artifactUrl = peer->url(served.path);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server = nullptr;
    peer.reset();
    ca.start(QStringLiteral(ORV_SOURCE_DIR "/tests/peers/test-ca.sh"),
             {"stop", peers.filePath("test-ca")});
    ca.waitForFinished(60000);
    return 0;
}
