// CSV exports of a large history and a large fleet against a plain baseline that steps the same
// SELECT with the SQLite C API and writes plainly quoted lines, the history also beside the sqlite3
// shell writing the CSV of the export's own SELECT, the fleet also beside a C API baseline that
// parses both stored objects and reads the open events of every printer; and how soon a cancelled
// export returns. Run from the build tree: the files go below the current directory. Run with
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true and compare medians.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include "bench/peak_memory.h"
#include "core/sqlite.h"
#include "reports/export_report.h"
#include "storage/repository.h"

namespace {

// Measures exports and their baselines over one seeded database, built on first use and then only
// read. The runners repeat the whole job in each iteration, from opening the output file to the
// last row, and most turn the summed row count into a rate. The two that report peak memory reset
// it after the database exists, so that seeding is not charged to them. The cancellation benchmark
// instead runs the export on a second thread and supplies its own measured time.
constexpr const char* kHistorySql =
    "SELECT printerId,source,message,severity,firstSeen,lastSeen,resolvedAt FROM events "
    "ORDER BY printerId,id DESC";
// The parsed baseline reads these columns by position, config as 0 and latest as 1, so their order
// matters.
constexpr const char* kPrintersSql = "SELECT config,latest FROM printers ORDER BY rowid";

// A colour printer's latest state as the collector stores it, about 2 KB.
constexpr const char* kLatest =
    "{\"attemptedAt\":\"2026-03-01T10:00:00.000Z\",\"reachable\":true,"
    "\"counterProfile\":\"[]\",\"model\":{\"availability\":\"available\",\"observedAt\":"
    "\"2026-03-01T10:00:00.000Z\",\"value\":\"Office Colour 700\"},\"serial\":{\"availability\":"
    "\"available\",\"observedAt\":\"2026-03-01T10:00:00.000Z\",\"value\":\"SN-77\"},"
    "\"status\":{\"availability\":\"available\",\"observedAt\":\"2026-03-01T10:00:00.000Z\","
    "\"value\":\"Idle\"},\"supplies\":{\"availability\":\"available\",\"observedAt\":"
    "\"2026-03-01T10:00:00.000Z\",\"value\":[{\"description\":\"Black Toner\",\"type\":21,"
    "\"percent\":40},{\"description\":\"Cyan Toner\",\"type\":21,\"percent\":15},"
    "{\"description\":\"Magenta Toner\",\"type\":21,\"percent\":70},{\"description\":"
    "\"Yellow Toner\",\"type\":21,\"percent\":90},{\"description\":\"Waste Toner Box\","
    "\"type\":4,\"percent\":30},{\"description\":\"Drum Unit\",\"type\":9,\"percent\":60}]},"
    "\"counters\":{\"availability\":\"available\",\"observedAt\":\"2026-03-01T10:00:00.000Z\","
    "\"value\":[{\"index\":\"1.1\",\"value\":123456,\"unit\":\"impressions\"}]},"
    "\"printCounts\":{\"color\":{\"availability\":\"available\",\"observedAt\":"
    "\"2026-03-01T10:00:00.000Z\",\"value\":{\"value\":40000,\"unit\":\"impressions\"}},"
    "\"mono\":{\"availability\":\"available\",\"observedAt\":\"2026-03-01T10:00:00.000Z\","
    "\"value\":{\"value\":83456,\"unit\":\"impressions\"}}},\"errors\":{\"bits\":"
    "{\"availability\":\"available\",\"observedAt\":\"2026-03-01T10:00:00.000Z\",\"value\":"
    "[{\"key\":\"bits:1:5\",\"message\":\"Low toner\",\"severity\":\"warning\"}]},\"alerts\":"
    "{\"availability\":\"available\",\"observedAt\":\"2026-03-01T10:00:00.000Z\",\"value\":[]}}}";

struct Data {
    // Declared before path, which is built from it. The directory and the files in it last as long
    // as this object, which is until the process exits.
    QTemporaryDir dir{QDir::currentPath() + "/report-bench-XXXXXX"};
    QString path = dir.filePath("printers.sqlite");

    // The Repository lives in a scope of its own, so it is gone before the second connection
    // opens; the inserts below need the tables to exist by then.
    Data() {
        { orv::Repository schema(path); }
        orv::ConnectionOwner db = orv::openDatabase(path, false);
        // The latest state is spliced into a single-quoted SQL literal, so it must not contain a
        // single quote. Event x goes to printer 1 + x % 1000, which gives each of the 1,000
        // printers 100 events. For example, x = 6 belongs to p7, has the key bits:1:6, is a
        // critical paper jam (6 % 5 = 1) and stays open (6 % 3 = 0). About a third of each
        // printer's events are open, 33 or 34.
        const QByteArray seed =
            QByteArray(
                "BEGIN;"
                "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<1000) "
                "INSERT INTO printers(id,config,latest) SELECT 'p'||x,json_object('id','p'||x,"
                "'name','Printer '||x,'host','10.0.'||(x/250)||'.'||(x%250),'port',161,"
                "'version','2c'),'") +
            kLatest +
            "' FROM n;"
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<100000) "
            "INSERT INTO events(printerId,source,key,message,severity,firstSeen,lastSeen,"
            "resolvedAt) SELECT 'p'||(1+x%1000),'bits','bits:1:'||(x%7),CASE x%5 WHEN 0 THEN "
            "'Ready' WHEN 1 THEN 'Paper jam in tray 2' ELSE 'Toner low: cyan cartridge' END,"
            "CASE x%5 WHEN 1 THEN 'critical' ELSE 'warning' END,'2026-03-01T10:00:00.000Z',"
            "'2026-03-01T11:00:00.000Z',CASE WHEN x%3=0 THEN NULL ELSE "
            "'2026-03-01T12:00:00.000Z' END FROM n;"
            "COMMIT;";
        orv::executeSql(db.get(), seed.constData());
    }
};

Data& data() {
    static Data instance;
    return instance;
}

void runExport(benchmark::State& state, const char* kind) {
    Data& d = data();
    const QString out = d.dir.filePath("export.csv");
    // Comes after data(), because the first call there seeds the database and would raise the
    // peak.
    orv::bench::resetPeakMemory();
    qint64 rows = 0;
    for (auto _ : state) {
        QFile file(out);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        // The cancel check always answers false, so the export runs to its end, and the empty
        // braces pass no filters.
        const auto result = orv::exportReport({d.path, [] { return false; }}, kind, {}, file);
        if (!result.ok()) state.SkipWithError(result.error().message.toUtf8().constData());
        // A failed export adds no rows, so value() is read only from a successful result.
        rows += result.ok() ? result.value().value("rows").toInteger() : 0;
    }
    // The total over all iterations is divided by the measured time, which is wall time for the
    // benchmarks registered with UseRealTime.
    state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
    state.counters["peakKiB"] = orv::bench::peakMemoryKiB();
}

// Quoted as CSV without any of the report's formatting.
void writeQuoted(std::FILE* out, const unsigned char* text, int length) {
    std::fputc('"', out);
    // The length bounds the loop, not a terminator. A NULL column, such as resolvedAt of an open
    // event, has length 0 and comes out as an empty pair of quotes without its null pointer being
    // read.
    for (int i = 0; i < length; ++i) {
        // A quote inside the text is doubled, so {"id" is written as {""id"".
        if (text[i] == '"') std::fputc('"', out);
        std::fputc(text[i], out);
    }
    std::fputc('"', out);
}

void runBaseline(benchmark::State& state, const char* sql) {
    Data& d = data();
    const QByteArray out = d.dir.filePath("baseline.csv").toUtf8();
    orv::bench::resetPeakMemory();
    qint64 rows = 0;
    for (auto _ : state) {
        std::FILE* file = std::fopen(out.constData(), "wb");
        // Opening the database and preparing the statement are inside the loop, so their cost
        // counts in each iteration.
        orv::ConnectionOwner db = orv::openDatabase(d.path, true);
        // One transaction spans the whole scan, so all rows come from the same snapshot.
        orv::executeSql(db.get(), "BEGIN");
        orv::StatementOwner statement = orv::prepareStatement(db.get(), sql);
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            const int columns = sqlite3_column_count(statement.get());
            for (int c = 0; c < columns; ++c) {
                if (c > 0) std::fputc(',', file);
                // The text pointer is valid only until the next step, so each value is written out
                // before the row is left.
                writeQuoted(file, sqlite3_column_text(statement.get(), c),
                            sqlite3_column_bytes(statement.get(), c));
            }
            std::fputs("\r\n", file);
            ++rows;
        }
        // The statement is released before the transaction ends and before its connection closes.
        statement.reset();
        orv::executeSql(db.get(), "COMMIT");
        std::fclose(file);
    }
    state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
    state.counters["peakKiB"] = orv::bench::peakMemoryKiB();
}

// The sqlite3 shell's CSV of the history SELECT, written to a file.
void BM_ShellHistory(benchmark::State& state) {
    Data& d = data();
    const QString out = d.dir.filePath("shell.csv");
    for (auto _ : state) {
        QProcess shell;
        // Truncating makes each iteration write the file afresh instead of adding to the previous
        // output.
        shell.setStandardOutputFile(out, QIODevice::Truncate);
        shell.start("sqlite3", {"-readonly", "-csv", d.path, kHistorySql});
        // Waits up to two minutes. The wait also returns false when the shell could not be
        // started, so a missing sqlite3 ends here too.
        if (!shell.waitForFinished(120000) || shell.exitCode() != 0) {
            return state.SkipWithError("sqlite3 failed");
        }
    }
}

// Per printer what the report needs of the database and the stored objects: both objects parsed
// and the printer's open events stepped; the two columns written plainly quoted.
void BM_BaselineReportParsed(benchmark::State& state) {
    Data& d = data();
    const QByteArray out = d.dir.filePath("baseline-parsed.csv").toUtf8();
    qint64 rows = 0;
    for (auto _ : state) {
        std::FILE* file = std::fopen(out.constData(), "wb");
        orv::ConnectionOwner db = orv::openDatabase(d.path, true);
        orv::executeSql(db.get(), "BEGIN");
        orv::StatementOwner printers = orv::prepareStatement(db.get(), kPrintersSql);
        // Prepared once and run again for each printer, so the per-printer cost is a reset, a bind
        // and the steps, without parsing the SQL again.
        orv::StatementOwner events = orv::prepareStatement(
            db.get(),
            "SELECT message,severity FROM events WHERE printerId=? AND resolvedAt IS NULL "
            "ORDER BY id DESC");
        while (sqlite3_step(printers.get()) == SQLITE_ROW) {
            const QByteArray config = orv::columnBytes(printers, 0);
            const QByteArray latest = orv::columnBytes(printers, 1);
            const QJsonObject configObject = QJsonDocument::fromJson(config).object();
            // The parsed object is not used further; DoNotOptimize keeps the parse from being
            // dropped as dead work.
            benchmark::DoNotOptimize(QJsonDocument::fromJson(latest).object());
            // SQLite refuses to bind to a statement that has been stepped and not reset, so the
            // reset has to come before the bind.
            sqlite3_reset(events.get());
            // The SELECT does not return the id column, so the id is taken from the parsed config,
            // for example p1.
            orv::bindValue(events, 1, configObject.value("id").toString());
            // Steps to the last open event, so the full cost of finding them is counted, though
            // none of it is written.
            while (sqlite3_step(events.get()) == SQLITE_ROW) {
                benchmark::DoNotOptimize(sqlite3_column_text(events.get(), 0));
            }
            writeQuoted(file, reinterpret_cast<const unsigned char*>(config.constData()),
                        int(config.size()));
            std::fputc(',', file);
            writeQuoted(file, reinterpret_cast<const unsigned char*>(latest.constData()),
                        int(latest.size()));
            std::fputs("\r\n", file);
            ++rows;
        }
        // Both statements use the same connection and are released before the COMMIT.
        printers.reset();
        events.reset();
        orv::executeSql(db.get(), "COMMIT");
        std::fclose(file);
    }
    state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
}

// The kind picks the export, and each one has a baseline below that steps the matching SELECT.
void BM_ExportHistory(benchmark::State& state) { runExport(state, "history"); }
void BM_BaselineHistory(benchmark::State& state) { runBaseline(state, kHistorySql); }
void BM_ExportReport(benchmark::State& state) { runExport(state, "report"); }
void BM_BaselineReport(benchmark::State& state) { runBaseline(state, kPrintersSql); }

// From setting the flag, a fixed time into a history export, to the export's return.
void BM_CancelLatency(benchmark::State& state) {
    Data& d = data();
    const QString out = d.dir.filePath("cancelled.csv");
    for (auto _ : state) {
        // Set here and polled by the worker, hence atomic. It is new in each iteration, so every
        // export starts uncancelled.
        std::atomic<bool> cancelled = false;
        // Needs no atomic: the worker writes it before it ends, and it is read only after join().
        std::chrono::steady_clock::time_point returned;
        std::thread worker([&] {
            QFile file(out);
            file.open(QIODevice::WriteOnly | QIODevice::Truncate);
            (void)orv::exportReport({d.path, [&] { return cancelled.load(); }}, "history", {},
                                    file);
            returned = std::chrono::steady_clock::now();
        });
        // The delay is the benchmark's argument in milliseconds. It must be shorter than a full
        // export, or the export would return before the flag is set and the interval would be
        // negative.
        std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
        // Taken just before the store, so the interval covers the whole time from the request on.
        const auto set = std::chrono::steady_clock::now();
        cancelled = true;
        worker.join();
        // Only this interval is reported; starting the thread and the sleep stay out of it, which
        // is why the benchmark is registered with UseManualTime.
        state.SetIterationTime(std::chrono::duration<double>(returned - set).count());
    }
}

}  // namespace

BENCHMARK(BM_ExportHistory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BaselineHistory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportReport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BaselineReport)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time matters most here, since the work happens in a child process and its CPU time is not
// charged to this thread.
BENCHMARK(BM_ShellHistory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BaselineReportParsed)->Unit(benchmark::kMillisecond)->UseRealTime();
// 5 ms lands in the sort before the first row, 150 ms among the rows.
BENCHMARK(BM_CancelLatency)->Arg(5)->Arg(150)->UseManualTime()->Unit(benchmark::kMicrosecond);
