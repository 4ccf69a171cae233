// Planning the next contact from a Sunday to the Saturday (weekdays [6], Europe/Berlin) beside one
// zonedToUtc of the same zone, its building block.
#include <benchmark/benchmark.h>

#include <QJsonArray>

#include "cloud/sync/upload_schedule.h"

namespace {

void BM_ZonedToUtc(benchmark::State& state) {
    const QTimeZone zone("Europe/Berlin");
    const QDate saturday(2026, 1, 10);
    for (auto _ : state) benchmark::DoNotOptimize(orv::zonedToUtc(saturday, "10:00", zone));
}
BENCHMARK(BM_ZonedToUtc);

void BM_NextSyncTimeSundayToSaturday(benchmark::State& state) {
    const QJsonObject schedule{{"start", "10:00"},
                               {"end", "17:00"},
                               {"timezone", "Europe/Berlin"},
                               {"weekdays", QJsonArray{6}}};
    const QDateTime sunday = QDateTime::fromString("2026-01-04T12:00:00.000Z", Qt::ISODateWithMs);
    for (auto _ : state)
        benchmark::DoNotOptimize(orv::nextSyncTime(sunday, schedule, std::nullopt, 0.5));
}
BENCHMARK(BM_NextSyncTimeSundayToSaturday);

}  // namespace
