// One update check by the update client against the local HTTPS update server serving a
// catalogue that fills the payload cap, beside the least a check must do: the same two GETs
// through the HTTPS transport and one verification of the catalogue.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include "bench/full_catalog.h"
#include "bench/local_test_ca.h"
#include "core/build_info.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/update_server.h"
#include "updates/client/client.h"
#include "updates/client/https_transport.h"
#include "updates/metadata/catalog.h"
#include "updates/metadata/trust.h"

namespace {

using namespace orv::updates;

const QString kTransitions = "/api/updates/v1/transitions?after=1";
const QString kCatalog = "/api/updates/v1/catalog/stable";

orv::test::UpdateServer* server = nullptr;
orv::bench::FullCatalog* metadata = nullptr;

// One GET through the transport with a check's acceptance rules; the body, or empty on failure.
QByteArray fetch(Transport& transport, const QString& path, qsizetype cap) {
    QByteArray body;
    bool ok = false;
    QEventLoop loop;
    transport.get(
        server->url(path), 0, {},
        [](int status, const HeaderMap& headers) {
            return status == 200 && headers.value("content-encoding", "identity") == "identity";
        },
        [&](const QByteArray& chunk) {
            if (body.size() + chunk.size() > cap) return false;
            body += chunk;
            return true;
        },
        [&](orv::Result<QJsonObject> result) {
            ok = result.ok();
            loop.quit();
        });
    loop.exec();
    return ok ? body : QByteArray();
}

void ClientCheck(benchmark::State& state) {
    if (!server) return state.SkipWithError("the update server is not running");
    QTemporaryDir directory;
    HttpsTransport transport;
    Config config;
    config.trust = metadata->trust;
    config.stateDirectory = directory.filePath("update-state");
    config.installed = {{"product", "collector"},
                        {"target", orv::build_info::target},
                        {"architecture", orv::build_info::architecture},
                        {"version", "1.0.0"},
                        {"sequence", 1},
                        {"digest", QString(64, 'c')},
                        {"sourceCommit", QString(40, 'e')},
                        {"runtimeMajor", 6},
                        {"storageVersion", 2},
                        {"osVersion", "6.1.0"},
                        {"agentVersion", "1.0.0"}};
    Client client(std::move(config), transport);
    for (auto _ : state) {
        QEventLoop loop;
        bool ok = false;
        client.check([&](orv::Result<QJsonObject> result) {
            ok = result.ok();
            loop.quit();
        });
        loop.exec();
        if (!ok) return state.SkipWithError("the check failed");
    }
    state.counters["envelopeBytes"] = static_cast<double>(metadata->envelope.size());
    // What part of a check its answer is: the status lists every release with its eligibility.
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(client.status());
    state.counters["statusMs"] = static_cast<double>(timer.nsecsElapsed()) / 1e7;
}
BENCHMARK(ClientCheck)->Unit(benchmark::kMillisecond);

// The baseline: the two GETs and the catalogue's verification, nothing kept or written.
void TransportAndVerifyOnly(benchmark::State& state) {
    if (!server) return state.SkipWithError("the update server is not running");
    HttpsTransport transport;
    for (auto _ : state) {
        const QByteArray transitions = fetch(transport, kTransitions, 400000);
        const QByteArray envelope = fetch(transport, kCatalog, 360000);
        auto verified =
            verifyCatalog(envelope, metadata->trust, {}, QDateTime::currentMSecsSinceEpoch());
        if (transitions.isEmpty() || !verified.ok()) return state.SkipWithError("a step failed");
        benchmark::DoNotOptimize(verified);
    }
}
BENCHMARK(TransportAndVerifyOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    QCoreApplication app(argc, argv);
    // A CA of its own, kept out of the system store and trusted only in this process.
    const orv::bench::LocalTestCa ca;
    std::unique_ptr<orv::test::UpdateServer> running;
    orv::bench::FullCatalog catalog;
    if (ca.trusted()) {
        running = std::make_unique<orv::test::UpdateServer>();
        if (running->error().isEmpty()) {
            catalog = orv::bench::makeFullCatalog(running->origin().toString(),
                                                  QDateTime::currentMSecsSinceEpoch() - 1000);
            running->script(kTransitions, {{"status", 200}, {"body", R"({"transitions":[]})"}});
            running->script(kCatalog,
                            {{"status", 200}, {"body", QString::fromLatin1(catalog.envelope)}});
            server = running.get();
            metadata = &catalog;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server = nullptr;
    running.reset();
    return 0;
}
