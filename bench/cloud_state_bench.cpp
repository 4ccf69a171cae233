// The registration manager's cloud.state reply (state, pending setup and outbox counts, signed in
// with a remembered session) and the collector's whole cloud.state reply as the settings window
// reads it over the local connection, beside one orv::CloudStore::state read of the same kind of
// database. Run from the build tree: the manager's database goes below the current directory.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QCoreApplication>

#include "bench/cloud_bench_stores.h"
#include "service/tests/service_fixture.h"

namespace {

struct Setup : orv::bench::CloudBenchStores {
    Setup() : CloudBenchStores("cloud-state-bench") {
        QJsonObject state = orv::unwrap(store.state());
        state["queueId"] = "q1";
        state["lastSync"] = "2026-01-01T00:00:00.000Z";
        QJsonArray bindings;
        for (int i = 0; i < 50; ++i) {
            bindings.append(QJsonObject{{"localPrinterId", QString("p%1").arg(i)},
                                        {"printerId", QString("s%1").arg(i)},
                                        {"identity", QString("10.0.0.%1:161:2c").arg(i)}});
        }
        state["bindings"] = bindings;
        (void)store.saveState(state);
        (void)manager.initialize();
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void BM_CloudStateReply(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(setup().manager.state());
}

void BM_CloudStoreStateRead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(setup().store.state());
}

// The collector service with its real cloud parts over a database holding the same state.
struct ServiceSetup {
    orv::test::ServiceFixture fixture;
    std::unique_ptr<orv::CollectorService> service;
    ServiceSetup() {
        QJsonObject state = orv::unwrap(fixture.cloud->state());
        state["queueId"] = "q1";
        state["lastSync"] = "2026-01-01T00:00:00.000Z";
        QJsonArray bindings;
        for (int i = 0; i < 50; ++i) {
            bindings.append(QJsonObject{{"localPrinterId", QString("p%1").arg(i)},
                                        {"printerId", QString("s%1").arg(i)},
                                        {"identity", QString("10.0.0.%1:161:2c").arg(i)}});
        }
        state["bindings"] = bindings;
        (void)fixture.cloud->saveState(state);
        service = fixture.makeService(nullptr, &fixture.recorder);
        (void)service->initialize();
    }
};

// Made on first use and gone before the application object is.
std::unique_ptr<ServiceSetup> serviceSetupInstance;
ServiceSetup& serviceSetup() {
    if (!serviceSetupInstance) serviceSetupInstance = std::make_unique<ServiceSetup>();
    return *serviceSetupInstance;
}

void BM_CollectorCloudStateOverIpc(benchmark::State& state) {
    for (auto _ : state) {
        const orv::Result<QJsonObject> reply = serviceSetup().fixture.call("cloud.state");
        if (!reply.ok()) state.SkipWithError("no cloud.state reply");
    }
}

void BM_ServiceCloudStoreStateRead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(serviceSetup().fixture.cloud->state());
}

BENCHMARK(BM_CloudStateReply)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CollectorCloudStateOverIpc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServiceCloudStoreStateRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloudStoreStateRead)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    serviceSetupInstance.reset();
    return 0;
}
