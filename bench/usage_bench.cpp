// Usage figures over a year of readings (50 printers, 20,000 snapshots each) against a plain
// scan of the same rows (the same per-printer SELECT, `data` read, nothing parsed); and how soon
// a cancelled build returns. Run from the build tree: the database goes below the current
// directory and takes a while to seed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>

#include "bench/peak_memory.h"
#include "core/sqlite.h"
#include "reports/usage.h"
#include "storage/repository.h"

namespace {

// 50 printers with 20,000 readings each make 1,000,000 snapshots. Both constants go into the
// seeding SQL and into the snapshots/s counters, so the rates follow when they change.
constexpr int kPrinters = 50;
constexpr int kReadings = 20000;

const QJsonObject kOptions{
    {"from", "2025-01-01"}, {"to", "2026-01-01"}, {"group", "day"}, {"timezone", "Europe/Berlin"}};

// The member order matters: path is derived from dir, so dir has to be initialised first. The
// database is removed together with dir.
struct Data {
    QTemporaryDir dir{QDir::currentPath() + "/usage-bench-XXXXXX"};
    QString path = dir.filePath("printers.sqlite");

    // The counter follows 1000 + (x % 500) * 7: reading 499 has 4,493 and reading 500 is back at
    // 1,000. Rows go in printer by printer and in time order, all in one transaction without
    // syncing to disk, which shortens the seeding.
    Data() {
        { orv::Repository schema(path); }
        // The Repository in the block above creates the schema and is closed again before this
        // connection starts to write.
        orv::ConnectionOwner db = orv::openDatabase(path, false);
        // 20,000 readings 1,581 s apart span 366 days; every 500th reading restarts the counter.
        const QString seed =
            QString(
                "PRAGMA synchronous=OFF;BEGIN;"
                "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<%1) "
                "INSERT INTO printers(id,config) SELECT 'p'||x,json_object('id','p'||x,'name',"
                "'Printer '||x,'host','10.0.0.'||x,'port',161,'version','2c') FROM n;"
                "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x+1 FROM n WHERE x<%2-1), "
                "t(x,at) AS (SELECT x,strftime('%Y-%m-%dT%H:%M:%fZ',1735689600+x*1581,'unixepoch') "
                "FROM n) "
                "INSERT INTO snapshots(printerId,observedAt,data) SELECT 'p'||(p.x+1),t.at,"
                "json_object('printerId','p'||(p.x+1),'attemptedAt',t.at,'reachable',json('true'),"
                "'counterProfile','[]','model',json_object('value','Office Laser 400',"
                "'observedAt',t.at,'availability','available'),'counters',json_object('value',"
                "json_array(json_object('index','1.1','value',1000+(t.x%500)*7,'unit',"
                "'impressions')),'observedAt',t.at,'availability','available'),'printCounts',"
                "json_object('total',json_object('value',json_object('value',1000+(t.x%500)*7,"
                "'unit','impressions'),'observedAt',t.at,'availability','available'),'mono',"
                "json_object('value',json_object('value',900+(t.x%500)*5,'unit','impressions'),"
                "'observedAt',t.at,'availability','available')),'countSources',json_object("
                "'total','marker:1.1','mono','marker:1.1')) "
                "FROM t CROSS JOIN (SELECT x FROM n WHERE x<%1) AS p ORDER BY p.x,t.x;"
                "COMMIT;")
                .arg(kPrinters)
                .arg(kReadings);
        char* message = nullptr;
        // A failed seed ends the program, since figures from a partly filled database could not be
        // compared.
        if (sqlite3_exec(db.get(), seed.toUtf8().constData(), nullptr, nullptr, &message) !=
            SQLITE_OK) {
            std::fprintf(stderr, "seeding failed: %s\n", message);
            std::abort();
        }
    }
};

// Seeds at the first call and then serves all the benchmarks. Each calls it before its loop, so
// seeding is never part of a measured time.
Data& data() {
    static Data instance;
    return instance;
}

void BM_UsageBuild(benchmark::State& state) {
    Data& d = data();
    // Reset after data(), so the memory used for seeding does not count towards this row's peak.
    orv::bench::resetPeakMemory();
    for (auto _ : state) {
        // A new Usage for each iteration, so nothing an earlier object holds can shorten the
        // build. The empty second argument is where the cancellation row passes its check.
        orv::Usage usage(d.path, {});
        const auto page = usage.page(kOptions, "", 50);
        if (!page.ok()) state.SkipWithError(page.error().message.toUtf8().constData());
    }
    state.counters["snapshots/s"] = benchmark::Counter(
        double(state.iterations()) * kPrinters * kReadings, benchmark::Counter::kIsRate);
    state.counters["peakKiB"] = orv::bench::peakMemoryKiB();
}

void BM_PlainScan(benchmark::State& state) {
    Data& d = data();
    orv::bench::resetPeakMemory();
    qint64 bytes = 0;
    for (auto _ : state) {
        orv::ConnectionOwner db = orv::openDatabase(d.path, true);
        // One transaction around the 50 queries gives them all the same view of the database.
        orv::executeSql(db.get(), "BEGIN");
        for (int p = 1; p <= kPrinters; ++p) {
            orv::StatementOwner statement = orv::prepareStatement(
                db.get(),
                "SELECT observedAt,data FROM snapshots WHERE printerId=? AND observedAt>=? AND "
                "observedAt<? ORDER BY observedAt,id");
            orv::bindValue(statement, 1, QString("p%1").arg(p));
            // Midnight of 1 January 2025 in Berlin, which is one hour ahead of UTC in winter.
            orv::bindValue(statement, 2, QString("2024-12-31T23:00:00.000Z"));
            // The start of 2 January 2026 in Berlin, so the whole of the "to" day is included. The
            // last reading falls 19,999 * 1,581 = 31,618,419 seconds after the first, at 22:53:39
            // UTC on 1 January, so every seeded row is within the bounds.
            orv::bindValue(statement, 3, QString("2026-01-01T23:00:00.000Z"));
            while (sqlite3_step(statement.get()) == SQLITE_ROW) {
                // Column 1 is data, as result columns count from 0 while the bound parameters
                // above count from 1. Asking for the text first makes the byte count below that of
                // the UTF-8 text.
                sqlite3_column_text(statement.get(), 1);
                bytes += sqlite3_column_bytes(statement.get(), 1);
            }
        }
        orv::executeSql(db.get(), "COMMIT");
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["snapshots/s"] = benchmark::Counter(
        double(state.iterations()) * kPrinters * kReadings, benchmark::Counter::kIsRate);
    state.counters["peakKiB"] = orv::bench::peakMemoryKiB();
}

// From setting the flag, a fixed time into a build, to `page` answering "cancelled".
void BM_CancelLatency(benchmark::State& state) {
    Data& d = data();
    for (auto _ : state) {
        std::atomic<bool> cancelled = false;
        std::chrono::steady_clock::time_point answered;
        // The worker builds while this thread decides when to cancel. A build that finishes before
        // the flag is seen, or fails in another way, aborts the program, so the data must be large
        // enough to outlast the longest delay.
        std::thread worker([&] {
            orv::Usage usage(d.path, [&] { return cancelled.load(); });
            const auto page = usage.page(kOptions, "", 50);
            // Taken inside the worker as soon as page returns, so neither destroying the Usage nor
            // ending the thread adds to the latency.
            answered = std::chrono::steady_clock::now();
            if (page.ok() || page.error().code != "cancelled") std::abort();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
        const auto set = std::chrono::steady_clock::now();
        cancelled = true;
        // After the join, answered can be read without a lock, because the worker has finished
        // writing it.
        worker.join();
        state.SetIterationTime(std::chrono::duration<double>(answered - set).count());
    }
}

}  // namespace

BENCHMARK(BM_UsageBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PlainScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
// The arguments are delays in milliseconds: one cancels 2 ms after the worker is started, the
// other half a second in. Manual time leaves these sleeps out of the result, which is only what
// SetIterationTime reports.
BENCHMARK(BM_CancelLatency)->Arg(2)->Arg(500)->UseManualTime()->Unit(benchmark::kMicrosecond);
