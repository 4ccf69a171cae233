// One registration apply with 1,000 bindings (both bindings validations, the trust check, the
// credential write and the removal of the previous one, the commit) beside
// orv::CloudStore::commitRegistration of the state that apply commits. Run from the build tree:
// the databases go below the current directory.
#include <benchmark/benchmark.h>

#include "bench/cloud_bench_stores.h"

namespace {

// Times registration work on one shared Setup, so both benchmarks act on the same store and
// manager, with state carried from one iteration to the next. Each timed call gets its own pending
// request, saved while the timer is paused so that this write stays out of the result. The commit
// benchmark first runs a whole apply and then commits the state it left behind.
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

struct Setup : orv::bench::CloudBenchStores {
    Setup() : CloudBenchStores("registration-apply-bench") {}
    // Has to stay above reply, which uses it: members are initialised in the order they are
    // declared.
    const QJsonArray bindings = thousandBindings();
    const QJsonObject reply{
        {"collectorId", "col1"},     {"serverId", "srv1"},
        {"customerId", "c1"},        {"keyId", "k1"},
        {"token", QString(64, 't')}, {"key", QString(QByteArray(32, 'k').toBase64())},
        {"status", "active"},        {"bindings", bindings}};
    int requests = 0;

    // The counter goes up before use, so requests run r1, r2 and so on across both benchmarks, and
    // no two share an id.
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
        // The flag is read as soon as the call returns, so this relies on the callback running
        // inside applyRegistration.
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
