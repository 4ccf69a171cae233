// The forwarding route of a bound printer under 1,000 bindings (two reads of the cloud state and
// a pass over the bindings), beside one orv::CloudStore::state read of that state. Run from the
// build tree: the databases go below the current directory.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "bench/no_transport.h"
#include "cloud/registration_manager.h"
#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "storage/cloud_store.h"

namespace {

using orv::bench::NoTransport;

struct Setup {
    QTemporaryDir dir{QDir::currentPath() + "/forwarding-route-bench.XXXXXX"};
    orv::CloudStore store{dir.filePath("cloud.sqlite")};
    orv::CredentialStore credentials{
        dir.filePath("credentials"),
        orv::makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("key"))};
    NoTransport transport;
    orv::RegistrationManager manager{store,   credentials, transport, nullptr, &orv::currentUtc,
                                     nullptr, false};

    Setup() {
        QJsonArray bindings;
        for (int i = 0; i < 1000; ++i) {
            bindings.append(
                QJsonObject{{"localPrinterId", QString("p%1").arg(i)},
                            {"printerId", QString("s%1").arg(i)},
                            {"identity", QString("10.0.%1.%2:161:2c").arg(i / 250).arg(i % 250)}});
        }
        (void)orv::unwrap(store.saveState({{"enabled", true},
                                           {"status", "active"},
                                           {"accessState", "allowed"},
                                           {"credentialMode", "persistent"},
                                           {"collectorId", "col1"},
                                           {"customerId", "c1"},
                                           {"serverId", "srv1"},
                                           {"keyId", "k1"},
                                           {"queueId", "queue-1"},
                                           {"bindings", bindings}}));
        if (manager.forwardingRoute("p999").isEmpty()) {
            throw std::runtime_error("the bound printer has no route");
        }
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// The last binding: the whole list is passed, twice (gate and route).
void BM_ForwardingRoute(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) benchmark::DoNotOptimize(s.manager.forwardingRoute("p999"));
}

void BM_CloudStateRead(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) benchmark::DoNotOptimize(s.store.state());
}

BENCHMARK(BM_ForwardingRoute)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloudStateRead)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
