// Printer-support matching as a poll uses it: every match validates the catalogue it is given.
// Each case runs beside the same work without validation, so the difference is its cost.
#include <benchmark/benchmark.h>

#include <QJsonArray>

#include "monitoring/catalog/bundled_profiles.h"
#include "monitoring/catalog/profile_match.h"

namespace {

const QJsonObject& query() {
    static const QJsonObject value{{"model", "HP LaserJet Pro M404dn"}, {"objectId", ""}};
    return value;
}

// The catalogue a poll builds from the printer's stored reader profile: that profile, then the
// shipped fallback.
QJsonObject readerProfileCatalog(const QJsonObject& shipped, const QJsonObject& readerProfile) {
    QJsonObject catalog = shipped;
    const QJsonObject first = shipped.value("profiles").toArray().first().toObject();
    catalog.insert("profiles", QJsonArray{readerProfile, first});
    return catalog;
}

QJsonObject storedReaderProfile() {
    static const QJsonObject profile =
        orv::matchPrinterProfile(orv::loadBundledProfiles(), query()).value();
    return profile;
}

void requireMatch(const orv::Result<QJsonObject>& result, benchmark::State& state) {
    if (!result.ok()) state.SkipWithError("the match failed");
}

void ShippedCatalogueMatchWithValidation(benchmark::State& state) {
    const QJsonObject catalog = orv::loadBundledProfiles();
    for (auto _ : state) {
        auto result = orv::matchPrinterProfile(catalog, query());
        requireMatch(result, state);
        benchmark::DoNotOptimize(result);
    }
}

void ShippedCatalogueMatchOnly(benchmark::State& state) {
    const QJsonObject catalog = orv::loadBundledProfiles();
    for (auto _ : state) {
        auto result = orv::chooseValidatedProfile(catalog, query());
        requireMatch(result, state);
        benchmark::DoNotOptimize(result);
    }
}

void ReaderProfileCatalogueMatchWithValidation(benchmark::State& state) {
    const QJsonObject catalog =
        readerProfileCatalog(orv::loadBundledProfiles(), storedReaderProfile());
    for (auto _ : state) {
        auto result = orv::matchPrinterProfile(catalog, query());
        requireMatch(result, state);
        benchmark::DoNotOptimize(result);
    }
}

void ReaderProfileCatalogueMatchOnly(benchmark::State& state) {
    const QJsonObject catalog =
        readerProfileCatalog(orv::loadBundledProfiles(), storedReaderProfile());
    for (auto _ : state) {
        auto result = orv::chooseValidatedProfile(catalog, query());
        requireMatch(result, state);
        benchmark::DoNotOptimize(result);
    }
}

void LoadShippedCatalogue(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(orv::loadBundledProfiles());
}

// One poll of an automatically set-up printer: the monitor's resolution against the catalogue in
// force, then the SNMP client's re-resolution and the completion stage's match, each against a
// catalogue built anew from the shipped one and the stored reader profile.
template <bool validate>
void OnePoll(benchmark::State& state) {
    const QJsonObject inForce = orv::loadBundledProfiles();
    const QJsonObject readerProfile = storedReaderProfile();
    const auto match = [](const QJsonObject& catalog) {
        return validate ? orv::matchPrinterProfile(catalog, query())
                        : orv::chooseValidatedProfile(catalog, query());
    };
    for (auto _ : state) {
        requireMatch(match(inForce), state);
        for (int stage = 0; stage < 2; ++stage) {
            requireMatch(match(readerProfileCatalog(orv::loadBundledProfiles(), readerProfile)),
                         state);
        }
    }
}

void OnePollWithValidation(benchmark::State& state) { OnePoll<true>(state); }
void OnePollMatchOnly(benchmark::State& state) { OnePoll<false>(state); }

BENCHMARK(ShippedCatalogueMatchWithValidation)->Unit(benchmark::kMicrosecond);
BENCHMARK(ShippedCatalogueMatchOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReaderProfileCatalogueMatchWithValidation)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReaderProfileCatalogueMatchOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(LoadShippedCatalogue)->Unit(benchmark::kMicrosecond);
BENCHMARK(OnePollWithValidation)->Unit(benchmark::kMicrosecond);
BENCHMARK(OnePollMatchOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
