// A 2 MiB JSON reply through orv::CloudClient beside a plain QNetworkAccessManager GET of the same
// URL (same TLS configuration, every byte read, parsed once), and an announced 4 MiB body refused
// on its headers beside a 2-byte reply; both against the fake cloud service over TLS.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

#include "bench/local_test_ca.h"
#include "cloud/client/cloud_client.h"
#include "tests/support/fake_cloud.h"

namespace {

// Null until main() has both a trusted CA and a running fake service. The benchmarks test it and
// skip with an error, so a machine without them still gets a normal run.
orv::test::FakeCloud* cloud = nullptr;

// Shared body of the three client benchmarks. The client is built before the loop, so the timing
// holds requests only.
void clientGet(benchmark::State& state, const QString& path) {
    if (!cloud) return state.SkipWithError("fake cloud not running");
    orv::CloudClient client(false);
    for (auto _ : state) {
        // The nested loop makes the asynchronous request blocking. The callback has to arrive
        // while exec() runs, because quit() has no effect on a loop that has not started.
        QEventLoop loop;
        bool ok = false;
        client.request(orv::HttpMethod::Get, cloud->url(), path, {}, {},
                       [&](orv::Result<QJsonObject> result) {
                           // A refusal with this code counts as success, which lets the 4 MiB run
                           // pass; other errors end the benchmark.
                           ok = result.ok() || result.error().code == "response-too-large";
                           loop.quit();
                       });
        loop.exec();
        if (!ok) return state.SkipWithError("request failed");
    }
}

void BM_CloudClientGet2MiB(benchmark::State& state) { clientGet(state, "/api/big"); }
void BM_CloudClientRefuseAnnounced4MiB(benchmark::State& state) { clientGet(state, "/api/huge"); }
void BM_CloudClientGet2Bytes(benchmark::State& state) { clientGet(state, "/api/tiny"); }

void BM_PlainGet2MiB(benchmark::State& state) {
    if (!cloud) return state.SkipWithError("fake cloud not running");
    QNetworkAccessManager network;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Asked for explicitly, so that the certificate check belongs to the baseline's cost too.
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    for (auto _ : state) {
        QNetworkRequest request(QUrl(cloud->url().toString() + "/api/big"));
        request.setSslConfiguration(tls);
        QNetworkReply* reply = network.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
        benchmark::DoNotOptimize(document);
        // Deferred deletion takes effect when an event loop next runs, here in the following
        // iteration.
        reply->deleteLater();
        // fromJson() gives a null document for an empty or cut-short body, so this catches those
        // as well as a reply that is not an object.
        if (!document.isObject()) return state.SkipWithError("request failed");
    }
}

BENCHMARK(BM_CloudClientGet2MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainGet2MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloudClientRefuseAnnounced4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloudClientGet2Bytes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Set before anything is created, so that files made by this process are readable by their
    // owner only.
    umask(077);
    QCoreApplication app(argc, argv);
    // A CA of its own, kept out of the system store and trusted only in this process.
    const orv::bench::LocalTestCa ca;
    // On the heap because it is made only once the CA is trusted, and has to go at a chosen point
    // at the end.
    std::unique_ptr<orv::test::FakeCloud> server;
    if (ca.trusted()) {
        server = std::make_unique<orv::test::FakeCloud>();
        if (server->error().isEmpty()) {
            cloud = server.get();
            // Sizes are in bytes: 2 * 1024 * 1024 = 2097152 here and twice that for the refused
            // body.
            cloud->script("GET /api/big", {{"size", 2097152}});
            cloud->script("GET /api/huge", {{"size", 4194304}});
            cloud->script("GET /api/tiny", {{"body", "{}"}});
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Cleared first, so the pointer never refers to a destroyed server.
    cloud = nullptr;
    server.reset();
    return 0;
}
