// The settings window's start over a real headless collector: from constructing the client and
// the window to the window's first paint and to the collector's primary answer, beside a bare
// client that only registers and a plain main window of the same size. And the dark appearance
// beside setting the very same style sheet text directly. Offscreen, on a private session bus
// whose fake portal reports the dark scheme.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>

#include <QApplication>
#include <QMainWindow>
#include <QTest>

#include "core/ipc_client.h"
#include "core/ipc_key.h"
#include "settings-ui/appearance.h"
#include "settings-ui/collector_connection.h"
#include "settings-ui/main_window.h"
#include "tests/support/collector_process.h"
#include "tests/support/desktop_fake.h"
#include "tests/support/private_bus.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using orv::test::waitUntil;

// The first two benchmarks each build a client and a window, wait until both a paint and a primary
// reply have been noted, and report the later of the two as the iteration's time, with the
// averages of each as counters. The last two restyle one existing window over and over and connect
// to nothing themselves. All depend on main(), which prepares the homes, the bus, the application,
// the portal and the collector in that order. This pointer refers to a local of main() and is
// valid only while main() runs the benchmarks.
orv::test::CollectorSandbox* sandbox = nullptr;

// Notes the first paint a widget receives.
class FirstPaint : public QObject {
    Q_OBJECT

public:
    // Set by the first paint and left alone by later ones; a new object in each iteration starts
    // it empty again.
    std::optional<Clock::time_point> at;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !at) at = Clock::now();
        // False passes the event on to the widget. The filter runs before the widget handles the
        // event, so the time noted is the start of the paint, not its end.
        return false;
    }
};

double secondsSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

// Registers as the primary window once ready; notes when the collector said so.
void registerOnReady(orv::IpcClient& client, std::optional<Clock::time_point>& primaryAt) {
    // The client is also the context object, so the connection ends with it. primaryAt is held by
    // reference and must outlive the client; the callers declare it first, which covers their
    // early returns too.
    QObject::connect(&client, &orv::IpcClient::ready, &client, [&client, &primaryAt] {
        client.call("runtime.uiOpened", {}, [&primaryAt](orv::Result<QJsonObject> reply) {
            // An error or a reply without the primary role leaves the time empty, and the caller's
            // wait then runs out.
            if (reply.ok() && reply.value().value("primary").toBool()) primaryAt = Clock::now();
        });
    });
}

void BM_WindowStart(benchmark::State& state) {
    double paintTotal = 0;
    double primaryTotal = 0;
    for (auto _ : state) {
        std::optional<Clock::time_point> primaryAt;
        FirstPaint paint;
        const auto start = Clock::now();
        auto client = std::make_unique<orv::IpcClient>();
        auto window = std::make_unique<orv::MainWindow>(*client);
        // The filter and the ready handler are attached before the window is shown and the
        // connection begun, so neither event can slip past.
        window->installEventFilter(&paint);
        registerOnReady(*client, primaryAt);
        window->show();
        orv::connectToCollector(*client, *window, sandbox->dataDirectory());
        if (!waitUntil([&] { return paint.at && primaryAt; }, 10000)) {
            state.SkipWithError("window did not paint or register");
            return;
        }
        // With a paint after 40 ms and a primary reply after 65 ms the iteration counts as 65 ms.
        // The teardown and the pause below are not part of the time.
        state.SetIterationTime(secondsSince(start, std::max(*paint.at, *primaryAt)));
        paintTotal += secondsSince(start, *paint.at);
        primaryTotal += secondsSince(start, *primaryAt);
        // The window was built on the client, so it has to go first.
        window.reset();
        client.reset();
        QTest::qWait(50);  // the collector lets the primary role go
    }
    // The totals are in seconds: 0.8 over 20 iterations gives 40 ms.
    state.counters["paint_ms"] = benchmark::Counter(paintTotal * 1000 / state.iterations());
    state.counters["primary_ms"] = benchmark::Counter(primaryTotal * 1000 / state.iterations());
}

void BM_BareClientAndPlainWindow(benchmark::State& state) {
    double paintTotal = 0;
    double primaryTotal = 0;
    for (auto _ : state) {
        std::optional<Clock::time_point> primaryAt;
        FirstPaint paint;
        const auto start = Clock::now();
        auto client = std::make_unique<orv::IpcClient>();
        auto window = std::make_unique<QMainWindow>();
        window->resize(1240, 840);
        window->installEventFilter(&paint);
        registerOnReady(*client, primaryAt);
        window->show();
        auto key = orv::loadIpcKey(sandbox->dataDirectory(), false);
        if (!key.ok() ||
            !client->connectTo(sandbox->dataDirectory(), std::move(key.value())).ok()) {
            state.SkipWithError("no connection");
            return;
        }
        if (!waitUntil([&] { return paint.at && primaryAt; }, 10000)) {
            state.SkipWithError("window did not paint or register");
            return;
        }
        state.SetIterationTime(secondsSince(start, std::max(*paint.at, *primaryAt)));
        paintTotal += secondsSince(start, *paint.at);
        primaryTotal += secondsSince(start, *primaryAt);
        window.reset();
        client.reset();
        QTest::qWait(50);
    }
    state.counters["paint_ms"] = benchmark::Counter(paintTotal * 1000 / state.iterations());
    state.counters["primary_ms"] = benchmark::Counter(primaryTotal * 1000 / state.iterations());
}

void BM_DarkApplyAppearance(benchmark::State& state) {
    orv::IpcClient client;
    orv::MainWindow window(client);
    for (auto _ : state) {
        orv::applyAppearance(&window);
        // Makes sure the window is polished before the iteration ends. It is never shown here, so
        // no painting is in the time.
        window.ensurePolished();
    }
}

void BM_SetSameStyleSheet(benchmark::State& state) {
    orv::IpcClient client;
    orv::MainWindow window(client);
    // The sheet as the window's constructor left it; no appearance call is made in this benchmark.
    const QString text = window.styleSheet();
    for (auto _ : state) {
        // Clearing first means the text is set on a window without a sheet each time; both calls
        // are timed.
        window.setStyleSheet(QString());
        window.setStyleSheet(text);
        window.ensurePolished();
    }
}

BENCHMARK(BM_WindowStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_BareClientAndPlainWindow)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_DarkApplyAppearance)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetSameStyleSheet)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Files made from here on, by this process or its children, are open to their owner only.
    umask(077);
    // Qt reads this when the application object is constructed, so it must be set before.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    orv::test::CollectorSandbox box;
    sandbox = &box;
    const QProcessEnvironment environment = box.environment();
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        qputenv(name, environment.value(name).toUtf8());
    }
    orv::test::PrivateBus bus;
    // Set before the QApplication exists, so that Qt's session bus connection goes to the private
    // bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    QApplication app(argc, argv);
    orv::test::DesktopFake portal("portal", bus.address());
    portal.send("scheme 1");
    portal.next("emitted");
    // Locals are destroyed in reverse order: the collector ends before the portal, the
    // application, the bus and the sandbox it was started with.
    orv::test::RunningCollector collector(box);
    if (!collector.waitReady()) return 1;

    benchmark::Initialize(&argc, argv);
    // Initialize() removes the flags it knows from argv; whatever is left over ends the run with
    // 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#include "settings_start_bench.moc"
