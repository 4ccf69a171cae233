// The registration manager's cloud.state reply (state, pending setup and outbox counts, signed in
// with a remembered session) beside one orv::CloudStore::state read of the same database. Run from
// the build tree: the database goes below the current directory.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "cloud/registration_manager.h"
#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "storage/cloud_store.h"

namespace {

// A transport that is never reached: the reply is read from local state only.
class NoTransport : public orv::CloudTransport {
public:
    void request(orv::HttpMethod, const QUrl&, const QString&, const QByteArray&,
                 const QJsonObject&, Completion done) override {
        done(orv::Error{"network", "Cloud connection failed"});
    }
    void postUpdateStatus(const QUrl&, const QByteArray&, const QJsonObject&, const QString&,
                          Completion done) override {
        done(orv::Error{"network", "Cloud connection failed"});
    }
    void cancelSupportRequest(const QString&) override {}
    void postBytes(const QUrl&, const QString&, const QByteArray&, const QByteArray&,
                   Completion done) override {
        done(orv::Error{"network", "Cloud connection failed"});
    }
};

struct Setup {
    QTemporaryDir dir{QDir::currentPath() + "/cloud-state-bench.XXXXXX"};
    orv::CloudStore store{dir.filePath("cloud.sqlite")};
    orv::CredentialStore credentials{
        dir.filePath("credentials"),
        orv::makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("key"))};
    NoTransport transport;
    orv::RegistrationManager manager{store,   credentials, transport, nullptr, &orv::currentUtc,
                                     nullptr, false};
    Setup() {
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

BENCHMARK(BM_CloudStateReply)->Unit(benchmark::kMicrosecond);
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
