// One registration apply with 1,000 bindings (both bindings validations, the trust check, the
// credential write and the removal of the previous one, the commit) beside
// orv::CloudStore::commitRegistration of the state that apply commits. Run from the build tree:
// the databases go below the current directory.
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

QJsonArray thousandBindings() {
    QJsonArray bindings;
    for (int i = 0; i < 1000; ++i) {
        bindings.append(
            QJsonObject{{"localPrinterId", QString("p%1").arg(i)},
                        {"printerId", QString("s%1").arg(i)},
                        {"identity", QString("10.0.%1.%2:161:2c").arg(i / 250).arg(i % 250)}});
    }
    return bindings;
}

struct Setup {
    QTemporaryDir dir{QDir::currentPath() + "/registration-apply-bench.XXXXXX"};
    orv::CloudStore store{dir.filePath("cloud.sqlite")};
    orv::CredentialStore credentials{
        dir.filePath("credentials"),
        orv::makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("key"))};
    NoTransport transport;
    orv::RegistrationManager manager{store,   credentials, transport, nullptr, &orv::currentUtc,
                                     nullptr, false};
    const QJsonArray bindings = thousandBindings();
    const QJsonObject reply{
        {"collectorId", "col1"},     {"serverId", "srv1"},
        {"customerId", "c1"},        {"keyId", "k1"},
        {"token", QString(64, 't')}, {"key", QString(QByteArray(32, 'k').toBase64())},
        {"status", "active"},        {"bindings", bindings}};
    int requests = 0;

    QJsonObject savePending() {
        const QJsonObject pending{
            {"kind", "enroll"},
            {"url", "https://cloud.example"},
            {"customerId", "c1"},
            {"bindings", bindings},
            {"input", QJsonObject{{"requestId", QString("r%1").arg(++requests)}}}};
        (void)orv::unwrap(store.savePending(pending));
        return pending;
    }
    void apply() {
        bool applied = false;
        manager.applyRegistration(savePending(), reply,
                                  [&](orv::Result<QJsonObject> result) { applied = result.ok(); });
        if (!applied) throw std::runtime_error("the apply was refused");
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void BM_ApplyRegistration(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        state.PauseTiming();
        const QJsonObject pending = s.savePending();
        state.ResumeTiming();
        s.manager.applyRegistration(pending, s.reply, [](orv::Result<QJsonObject> result) {
            if (!result.ok()) throw std::runtime_error(result.error().message.toStdString());
        });
    }
}

void BM_CommitRegistration(benchmark::State& state) {
    Setup& s = setup();
    s.apply();
    const QJsonObject committed = orv::unwrap(s.store.state());
    for (auto _ : state) {
        state.PauseTiming();
        const QString requestId =
            s.savePending().value("input").toObject().value("requestId").toString();
        state.ResumeTiming();
        benchmark::DoNotOptimize(s.store.commitRegistration(committed, requestId));
    }
}

BENCHMARK(BM_ApplyRegistration)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitRegistration)->Unit(benchmark::kMillisecond);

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
