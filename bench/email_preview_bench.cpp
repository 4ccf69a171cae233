// The Email page's "Preview email" over a real collector: from the click to the shown preview
// window (the 1000 x 754 sample card drawn by the renderer, read in checked chunks, decoded as PNG
// and scaled to 800 pixels), beside a bare client loop of email.preview and email.preview.read
// over the same collector, which only gathers the bytes. Offscreen; run it from the build tree.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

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

std::optional<orv::Result<QJsonObject>> call(const QString& method, const QJsonObject& params) {
    std::optional<orv::Result<QJsonObject>> answer;
    bare->call(method, params, [&](orv::Result<QJsonObject> reply) { answer = reply; });
    waitUntil([&] { return answer.has_value(); }, 35000);
    return answer;
}

void BM_PreviewWindow(benchmark::State& state) {
    auto* preview = window->findChild<QPushButton*>("emailPreview");
    for (auto _ : state) {
        const auto start = Clock::now();
        preview->click();
        QDialog* dialog = nullptr;
        if (!waitUntil(
                [&] { return (dialog = window->findChild<QDialog*>()) && dialog->isVisible(); },
                30000)) {
            state.SkipWithError("no preview window");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        delete dialog;
        waitUntil([&] { return preview->isEnabled(); }, 5000);
    }
}

void BM_BarePreviewReads(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto made = call("email.preview", {});
        if (!made || !made->ok()) {
            state.SkipWithError("email.preview failed");
            return;
        }
        const QString id = made->value().value("previewId").toString();
        QByteArray bytes;
        for (bool eof = false; !eof;) {
            const auto chunk =
                call("email.preview.read", {{"previewId", id}, {"offset", bytes.size()}});
            if (!chunk || !chunk->ok()) {
                state.SkipWithError("email.preview.read failed");
                return;
            }
            bytes += QByteArray::fromBase64(chunk->value().value("data").toString().toLatin1());
            eof = chunk->value().value("eof").toBool();
        }
        benchmark::DoNotOptimize(bytes.data());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

BENCHMARK(BM_PreviewWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_BarePreviewReads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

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
