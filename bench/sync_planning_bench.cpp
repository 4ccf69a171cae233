// One wake-up of the cloud sync's timer with nothing due (planNextSync and reschedule) on a
// cloud.sqlite whose state holds 1,000 bindings, beside one orv::CloudStore::state read of the same
// database. Run from the build tree: the databases go below the current directory.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QTemporaryDir>

#include "bench/no_transport.h"
#include "cloud/registration_manager.h"
#include "cloud/sync.h"
#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "storage/cloud_store.h"
#include "storage/repository.h"

namespace {

using orv::bench::NoTransport;

struct Setup {
    QTemporaryDir dir{QDir::currentPath() + "/sync-planning-bench.XXXXXX"};
    orv::CloudStore store{dir.filePath("cloud.sqlite")};
    orv::Repository repository{dir.filePath("printers.sqlite")};
    orv::CredentialStore credentials{
        dir.filePath("credentials"),
        orv::makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("key"))};
    NoTransport transport;
    orv::RegistrationManager manager{store,   credentials, transport, nullptr, &orv::currentUtc,
                                     nullptr, false};
    orv::Sync sync{store, repository, manager, transport, &orv::currentUtc, nullptr};
    Setup() {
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

int main(int argc, char** argv) {
    umask(077);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
