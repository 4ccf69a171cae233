// The Reports page's fault-history export of about 16 MiB over a real collector: from the click to
// "Saved" (the job, then every chunk checked, hashed and written to the atomic save file), beside
// a bare client that runs the same job and writes its chunks to a plain file, both in every
// iteration. Counters: both medians, their ratio, the panel's MB/s and the growth of the process's
// peak resident size during the panel's run, which must stay far below the export's size.
// Offscreen; run it from the build tree.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

#include "bench/peak_memory.h"
#include "core/ipc_client.h"
#include "core/ipc_key.h"
#include "settings-ui/reports_panel.h"
#include "settings-ui/tests/file_dialogs.h"
#include "tests/support/collector_process.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using orv::test::waitUntil;

orv::IpcClient* bare = nullptr;
orv::ReportsPanel* panel = nullptr;
QTemporaryDir* scratch = nullptr;
qint64 exportBytes = 0;

double currentMemoryKiB() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble();
    }
    return 0;
}

// Click to "Saved", in seconds; negative when it did not end so.
double panelExport() {
    const QString path = scratch->filePath("panel.csv");
    auto seen = orv::test::answerFileDialog(path);
    auto* status = panel->findChild<QLabel*>("reportStatus");
    const auto start = Clock::now();
    panel->findChild<QPushButton*>("exportHistory")->click();
    if (!waitUntil([&] { return status->text() == "Saved panel.csv"; }, 120000)) return -1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    exportBytes = QFile(path).size();
    status->clear();
    return seconds;
}

// The same job through a client of its own: start, poll until ready, chunks into a QFile.
double bareExport() {
    QFile out(scratch->filePath("bare.csv"));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return -1;
    const auto start = Clock::now();
    bool done = false;
    bool failed = false;
    qint64 offset = 0;
    QString jobId;
    std::function<void()> read = [&] {
        bare->call("reports.read", {{"jobId", jobId}, {"offset", offset}, {"limit", 65536}},
                   [&](orv::Result<QJsonObject> chunk) {
                       if (!chunk.ok()) {
                           failed = done = true;
                           return;
                       }
                       const QByteArray data = QByteArray::fromBase64(
                           chunk.value().value("data").toString().toLatin1());
                       out.write(data);
                       offset += data.size();
                       if (chunk.value().value("eof").toBool()) {
                           done = true;
                       } else {
                           read();
                       }
                   });
    };
    std::function<void()> poll = [&] {
        bare->call("reports.state", {{"jobId", jobId}}, [&](orv::Result<QJsonObject> state) {
            const QString status = state.ok() ? state.value().value("status").toString() : "";
            if (status == "ready") {
                read();
            } else if (status == "running") {
                poll();
            } else {
                failed = done = true;
            }
        });
    };
    bare->call("reports.start", {{"kind", "history"}, {"filters", QJsonObject()}},
               [&](orv::Result<QJsonObject> job) {
                   if (!job.ok()) {
                       failed = done = true;
                       return;
                   }
                   jobId = job.value().value("jobId").toString();
                   poll();
               });
    if (!waitUntil([&] { return done; }, 120000) || failed) return -1;
    out.close();
    // The next start releases this job; the panel's own start then finds the collector idle.
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_PanelExportBesideBareReads(benchmark::State& state) {
    std::vector<double> panels;
    std::vector<double> bares;
    double growthKiB = 0;
    for (auto _ : state) {
        const double plain = bareExport();
        orv::bench::resetPeakMemory();
        const double before = currentMemoryKiB();
        const double saved = panelExport();
        growthKiB = std::max(growthKiB, orv::bench::peakMemoryKiB() - before);
        if (plain < 0 || saved < 0) {
            state.SkipWithError("export failed");
            return;
        }
        bares.push_back(plain);
        panels.push_back(saved);
        state.SetIterationTime(saved);
    }
    state.counters["panel_median_ms"] = median(panels) * 1000;
    state.counters["bare_median_ms"] = median(bares) * 1000;
    state.counters["ratio"] = median(panels) / median(bares);
    state.counters["export_MiB"] = double(exportBytes) / 1048576;
    state.counters["panel_MB_per_s"] = double(exportBytes) / 1e6 / median(panels);
    state.counters["peak_rss_growth_KiB"] = growthKiB;
}

BENCHMARK(BM_PanelExportBesideBareReads)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir files;
    scratch = &files;
    orv::test::CollectorSandbox box;
    const QProcessEnvironment environment = box.environment();
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        qputenv(name, environment.value(name).toUtf8());
    }
    orv::test::RunningCollector collector(box);
    if (!collector.waitReady()) return 1;
    // About 16 MiB of fault history for one printer.
    QProcess sqlite;
    sqlite.start("sqlite3",
                 {box.dataDirectory() + "/printers.sqlite",
                  "INSERT INTO printers(id,config) VALUES('p1',json_object('id','p1','name',"
                  "'Lobby','host','192.0.2.1','port',161,'version','2c'));"
                  "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<120000) "
                  "INSERT INTO events(printerId,source,key,message,severity,firstSeen,lastSeen,"
                  "resolvedAt) SELECT 'p1','bits','k'||x,'Paper jam in tray '||(x%4)||' at "
                  "sheet '||x,'warning','2026-03-01T10:00:00.000Z','2026-03-01T10:05:00.000Z',"
                  "'2026-03-01T10:09:00.000Z' FROM n"});
    if (!sqlite.waitForFinished(120000) || sqlite.exitCode() != 0) return 1;
    orv::IpcClient setup;
    bare = &setup;
    auto key = orv::loadIpcKey(box.dataDirectory(), false);
    if (!key.ok() || !setup.connectTo(box.dataDirectory(), std::move(key.value())).ok() ||
        !waitUntil([&] { return setup.isReady(); }, 10000)) {
        return 1;
    }
    orv::IpcClient ipc;
    key = orv::loadIpcKey(box.dataDirectory(), false);
    if (!key.ok() || !ipc.connectTo(box.dataDirectory(), std::move(key.value())).ok() ||
        !waitUntil([&] { return ipc.isReady(); }, 10000)) {
        return 1;
    }
    orv::ReportsPanel reports(ipc);
    panel = &reports;
    reports.setGeneration(0);
    reports.show();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
