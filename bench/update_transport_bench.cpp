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
#include <QSslConfiguration>

#include "bench/artifact_peer.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/update_server.h"
#include "updates/client/https_transport.h"

namespace {

// 256 << 20 is 268,435,456 bytes. Both rows compare the bytes they received with exactly this
// figure, so a short transfer fails the row instead of passing for a fast one.
constexpr qint64 kArtifactSize = qint64(256) << 20;

// Borrowed from the ArtifactPeer in main and null when the peer has no server. artifactUrl is
// filled in only when this is set, so each benchmark tests the pointer before it uses the URL.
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
        // The chunk callback only adds up sizes and keeps no data. The result callback notes
        // success and ends the loop, which hands control back to the timed iteration.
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
    // With VerifyPeer a certificate that does not verify fails the handshake, so that request ends
    // in an error and the row is skipped.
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
        // Takes whatever was still buffered when finished ended the loop; without it the total
        // could fall short of kArtifactSize.
        received += reply->readAll().size();
        const bool ok = reply->error() == QNetworkReply::NoError;
        // The error has to be read before this. Deleting directly is possible because the loop has
        // returned and no signal of the reply is being handled.
        delete reply;
        if (!ok || received != kArtifactSize) return state.SkipWithError("request failed");
    }
    state.SetBytesProcessed(state.iterations() * kArtifactSize);
}

// Four transfers make 1 GiB per row. Real time is used because much of a transfer is waiting in
// the event loop, which CPU time would leave out.
BENCHMARK(BM_HttpsTransportArtifact)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_PlainGetArtifact)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    QCoreApplication app(argc, argv);
    orv::bench::ArtifactPeer peer(kArtifactSize);
    server = peer.server();
    if (server) artifactUrl = server->url(peer.artifact().path);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The peer is destroyed when main returns, so the borrowed pointer is cleared first.
    server = nullptr;
    return 0;
}
