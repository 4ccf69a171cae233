// Accepting a channel catalogue that fills the payload cap, beside the least any check must do
// with the same bytes: one raw Ed25519 verification of label + payload and one JSON parse.
#include <benchmark/benchmark.h>

#include <QJsonDocument>

#include "bench/full_catalog.h"
#include "core/ed25519_key.h"
#include "updates/metadata/catalog.h"

namespace {

using namespace orv::updates;

constexpr qint64 kIssued = 1'800'000'000'000;

using Fixture = orv::bench::FullCatalog;

Fixture makeFixture() {
    return orv::bench::makeFullCatalog("https://updates.example.test", kIssued);
}

const Fixture& fixture() {
    static const Fixture value = makeFixture();
    return value;
}

void VerifyFullCatalogue(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        auto result = verifyCatalog(f.envelope, f.trust, {5, 0}, kIssued + 1000);
        if (!result.ok()) state.SkipWithError("the catalogue was refused");
        benchmark::DoNotOptimize(result);
    }
    state.counters["releases"] = f.releases;
    state.counters["payloadBytes"] = static_cast<double>(f.payload.size());
}
BENCHMARK(VerifyFullCatalogue)->Unit(benchmark::kMillisecond);

// The baseline: one raw verification of the same message and one parse of the payload.
void BaselineVerifyAndParse(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        const orv::PublicKey key = orv::parseEd25519PublicKey(f.publicPem);
        if (!orv::verifyEd25519(key.get(), f.message, f.signature)) {
            state.SkipWithError("the signature did not verify");
        }
        benchmark::DoNotOptimize(QJsonDocument::fromJson(f.payload));
    }
}
BENCHMARK(BaselineVerifyAndParse)->Unit(benchmark::kMillisecond);

}  // namespace
