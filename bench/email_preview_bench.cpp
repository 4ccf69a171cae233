// The Email page's "Preview email" over a real collector: from the click to the shown preview
// window (the 1000 x 754 sample card drawn by the renderer, read in checked chunks, decoded as PNG
// and scaled to 800 pixels), beside a bare client chain of email.preview and email.preview.read,
// both in every iteration, over the same collector, which only gathers the bytes. Offscreen; run it
// from the build tree.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QPushButton>

#include "core/ipc_client.h"
#include "core/ipc_key.h"
#include "settings-ui/collector_connection.h"
#include "settings-ui/main_window.h"
#include "tests/support/collector_process.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using orv::test::waitUntil;

orv::IpcClient* bare = nullptr;
orv::MainWindow* window = nullptr;

// "Preview email" to the shown window, in seconds; negative when it never showed.
double previewWindow() {
    auto* preview = window->findChild<QPushButton*>("emailPreview");
    const auto start = Clock::now();
    preview->click();
    QDialog* dialog = nullptr;
    if (!waitUntil([&] { return (dialog = window->findChild<QDialog*>()) && dialog->isVisible(); },
                   30000)) {
        return -1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    delete dialog;
    waitUntil([&] { return preview->isEnabled(); }, 5000);
    return seconds;
}

// The same requests chained from reply to reply, as the page sends them, only gathering the bytes.
double bareReads() {
    const auto start = Clock::now();
    QByteArray bytes;
    bool done = false;
    bool failed = false;
    std::function<void(const QString&)> read = [&](const QString& id) {
        bare->call(
            "email.preview.read", {{"previewId", id}, {"offset", bytes.size()}},
            [&, id](orv::Result<QJsonObject> chunk) {
                if (!chunk.ok()) {
                    failed = done = true;
                    return;
                }
                bytes += QByteArray::fromBase64(chunk.value().value("data").toString().toLatin1());
                if (chunk.value().value("eof").toBool()) {
                    done = true;
                } else {
                    read(id);
                }
            });
    };
    bare->call("email.preview", {}, [&](orv::Result<QJsonObject> made) {
        if (!made.ok()) {
            failed = done = true;
            return;
        }
        read(made.value().value("previewId").toString());
    });
    if (!waitUntil([&] { return done; }, 30000) || failed) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Each iteration runs both, one after the other, so that both see the same machine load; the
// iteration time is the window's, the counters give both medians and their ratio.
void BM_PreviewWindowBesideBareReads(benchmark::State& state) {
    std::vector<double> windows;
    std::vector<double> bares;
    for (auto _ : state) {
        const double plain = bareReads();
        const double shown = previewWindow();
        if (plain < 0 || shown < 0) {
            state.SkipWithError("preview failed");
            return;
        }
        bares.push_back(plain);
        windows.push_back(shown);
        state.SetIterationTime(shown);
    }
    state.counters["window_median_ms"] = median(windows) * 1000;
    state.counters["bare_median_ms"] = median(bares) * 1000;
    state.counters["ratio"] = median(windows) / median(bares);
}

BENCHMARK(BM_PreviewWindowBesideBareReads)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    orv::test::CollectorSandbox box;
    const QProcessEnvironment environment = box.environment();
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        qputenv(name, environment.value(name).toUtf8());
    }
    orv::test::RunningCollector collector(box);
    if (!collector.waitReady()) return 1;
    orv::IpcClient setup;
    bare = &setup;
    auto key = orv::loadIpcKey(box.dataDirectory(), false);
    if (!key.ok() || !setup.connectTo(box.dataDirectory(), std::move(key.value())).ok() ||
        !waitUntil([&] { return setup.isReady(); }, 10000)) {
        return 1;
    }
    orv::IpcClient ipc;
    orv::MainWindow main(ipc);
    window = &main;
    main.show();
    orv::connectToCollector(ipc, main, box.dataDirectory());
    auto* nav = main.findChild<QPushButton*>("nav4");
    if (nav == nullptr || !waitUntil([&] { return ipc.isReady(); }, 10000)) return 1;
    nav->click();
    auto* preview = main.findChild<QPushButton*>("emailPreview");
    if (!waitUntil([&] { return preview->isEnabled(); }, 10000)) return 1;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
