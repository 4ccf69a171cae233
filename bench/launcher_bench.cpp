// The settings launcher's start: from starting orv-settings --smoke-ready to its {"uiReady":true},
// beside orv-collector --settings --smoke-ready started directly, over one running headless
// collector, offscreen. No updater is installed.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>

#include <QCoreApplication>
#include <QProcess>

#include "tests/support/collector_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both pointers refer to locals of main, which sets them before any benchmark runs; benchmark
// functions receive only the state, so they reach the sandbox and environment through here.
orv::test::CollectorSandbox* sandbox = nullptr;
QProcessEnvironment* environment = nullptr;

// Seconds from the start to the ready line; negative when it did not come.
double untilReady(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessEnvironment(*environment);
    process.setWorkingDirectory(sandbox->root());
    const auto start = Clock::now();
    process.start(program, arguments);
    QByteArray out;
    // Output can arrive in pieces, so it is gathered and searched as a whole. The newline belongs
    // to the pattern: a half-written line does not count as ready.
    while (!out.contains("{\"uiReady\":true}\n")) {
        // The 15 seconds bound each wait for new output, not the whole start. Returning here lets
        // QProcess's destructor kill a program that still runs.
        if (!process.waitForReadyRead(15000)) return -1;
        out += process.readAllStandardOutput();
    }
    // Taken before the wait for the exit, so shutting down is not part of the result.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    process.waitForFinished(15000);
    // A program that printed the line but then exited with an error still counts as a failed
    // start.
    return process.exitCode() == 0 ? seconds : -1;
}

void measure(benchmark::State& state, const QString& program, const QStringList& arguments) {
    for (auto _ : state) {
        const double seconds = untilReady(program, arguments);
        if (seconds < 0) {
            state.SkipWithError("no ready line");
            return;
        }
        state.SetIterationTime(seconds);
    }
}

void BM_LauncherWithoutUpdater(benchmark::State& state) {
    measure(state, ORV_SETTINGS_LAUNCHER,
            {"--smoke-ready", "--data-dir", sandbox->dataDirectory()});
}

void BM_CollectorSettingsDirectly(benchmark::State& state) {
    measure(state, orv::test::collectorProgram(),
            {"--settings", "--smoke-ready", "--data-dir", sandbox->dataDirectory()});
}

BENCHMARK(BM_LauncherWithoutUpdater)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_CollectorSettingsDirectly)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    QCoreApplication app(argc, argv);
    orv::test::CollectorSandbox box;
    sandbox = &box;
    QProcessEnvironment settings = box.environment();
    settings.insert("QT_QPA_PLATFORM", "offscreen");
    environment = &settings;
    // Declared after box and settings, so it is destroyed before them; both benchmarks share this
    // one collector.
    orv::test::RunningCollector collector(box, {"--headless", "--data-dir", box.dataDirectory()},
                                          settings);
    if (!collector.waitReady()) return 1;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
