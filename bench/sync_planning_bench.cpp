// One wake-up of the cloud sync's timer with nothing due (planNextSync and reschedule) on a
// cloud.sqlite whose state holds 1,000 bindings, beside one orv::CloudStore::state read of the same
// database. Run from the build tree: the databases go below the current directory.
#include <benchmark/benchmark.h>

#include <QJsonArray>

#include "bench/cloud_bench_stores.h"
#include "cloud/sync/sync.h"
#include "storage/repository.h"

namespace {

struct Setup : orv::bench::CloudBenchStores {
    orv::Repository repository{dir.filePath("printers.sqlite")};
    orv::Sync sync{store, repository, manager, transport, &orv::currentUtc, nullptr};
    Setup() : CloudBenchStores("sync-planning-bench") {
        // Registered and switched on, the planned contact tomorrow: a wake-up plans nothing.
        QJsonObject state = orv::unwrap(store.state());
        state["enabled"] = true;
        state["status"] = "active";
        state["collectorId"] = "col-1";
        state["credentialRef"] = "registration";
        state["serverUrl"] = "https://cloud.example";
        state["queueId"] = "col-1";
        state["schedulerVersion"] = 2;
        state["nextSync"] = orv::currentUtc().addDays(1).toString(Qt::ISODateWithMs);
        QJsonArray bindings;
        for (int i = 0; i < 1000; ++i) {
            bindings.append(
                QJsonObject{{"localPrinterId", QString("p%1").arg(i)},
                            {"printerId", QString("s%1").arg(i)},
                            {"identity", QString("10.0.%1.%2:161:2c").arg(i / 250).arg(i % 250)}});
        }
        state["bindings"] = bindings;
        (void)store.saveState(state);
        sync.start();
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void BM_SyncWakeUpNothingDue(benchmark::State& state) {
    orv::Sync& sync = setup().sync;
    for (auto _ : state) {
        sync.planNextSync({});
        sync.reschedule();
    }
    if (sync.isSyncing()) state.SkipWithError("a contact started");
}

void BM_CloudStoreStateRead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(setup().store.state());
}

BENCHMARK(BM_SyncWakeUpNothingDue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloudStoreStateRead)->Unit(benchmark::kMicrosecond);

}  // namespace
