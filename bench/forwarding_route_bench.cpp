// The forwarding route of a bound printer under 1,000 bindings (two reads of the cloud state and
// a pass over the bindings), beside one orv::CloudStore::state read of that state. Run from the
// build tree: the databases go below the current directory.
#include <benchmark/benchmark.h>

#include "bench/cloud_bench_stores.h"

namespace {

struct Setup : orv::bench::CloudBenchStores {
    Setup() : CloudBenchStores("forwarding-route-bench") {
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
