// The fleet page over a real collector with 1,000 reachable printers (four supplies each, one
// snmpsim agent on 1,000 loopback addresses): (1) each of the 20 pages from sending printers.list
// to the table's first paint after the reset, beside the same request through the same client into
// a QStringListModel of the 50 names in a plain QListView of the same size; (2) one row of
// scrolling with a synchronous repaint, over a page of 50, beside the QListView scrolled alike.
// Offscreen. Start it from the build tree: it runs bench/many-agents.sh itself.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <QApplication>
#include <QJsonArray>
#include <QListView>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QStringListModel>
#include <QTableView>
#include <QTemporaryDir>

#include "core/ipc_client.h"
#include "core/ipc_key.h"
#include "settings-ui/collector_connection.h"
#include "settings-ui/main_window.h"
#include "tests/support/collector_process.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using orv::test::waitUntil;

// ORV_BENCH_PRINTERS (a multiple of 50) makes a smaller fleet for trying the benchmark out.
const int kPrinters = qEnvironmentVariableIntValue("ORV_BENCH_PRINTERS") > 0
                          ? qEnvironmentVariableIntValue("ORV_BENCH_PRINTERS")
                          : 1000;
// The fleet must divide evenly: 1,020 printers would still give 20 pages, the reachable count in
// main would stop at 1,000, and its wait for all of them would time out.
const int kPages = kPrinters / 50;

// Points at a local of main: first the setup client, later the one the window uses. call() and the
// plain list go through whichever is current.
orv::IpcClient* client = nullptr;
orv::MainWindow* window = nullptr;

// Turns the asynchronous call into a blocking one. The result is empty if 35 seconds pass without
// a reply, which differs from a reply that carries an error.
std::optional<orv::Result<QJsonObject>> call(const QString& method, const QJsonObject& params) {
    std::optional<orv::Result<QJsonObject>> answer;
    client->call(method, params, [&](orv::Result<QJsonObject> reply) { answer = reply; });
    waitUntil([&] { return answer.has_value(); }, 35000);
    return answer;
}

// Notes the first paint of a widget after it was armed.
class PaintWatch : public QObject {
    Q_OBJECT

public:
    std::optional<Clock::time_point> at;
    bool armed = false;
    bool eventFilter(QObject*, QEvent* event) override {
        // An event filter runs before the widget handles the event, so this is the moment painting
        // begins, and the drawing itself is not included. Later paints leave the first time in
        // place.
        if (armed && event->type() == QEvent::Paint && !at) at = Clock::now();
        return false;
    }
};

QTableView* table() { return window->findChild<QTableView*>("printerTable"); }
// Finds a button by its visible text, so the labels used here must match the window's exactly.
QPushButton* button(const QString& text) {
    for (QPushButton* candidate : window->findChildren<QPushButton*>()) {
        if (candidate->text() == text) return candidate;
    }
    return nullptr;
}

// Sorts its own copy, so the caller's order survives. With 147 values and 0.95 the index is 139;
// the minimum keeps a quantile of 1 on the last element. The list must not be empty, or size() - 1
// wraps around.
double stat(std::vector<double> values, double quantile) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(quantile * double(values.size())))];
}

// Moves back to the first page, untimed.
void firstPage() {
    while (button("Previous page")->isEnabled()) {
        button("Previous page")->click();
        // Previous stays disabled on the first page, so waiting for it alone would run into the
        // time limit there; Next covers that case.
        waitUntil(
            [] { return button("Previous page")->isEnabled() || button("Next page")->isEnabled(); },
            10000);
    }
}

// Each iteration: one page forward, timed from the request to the first paint after the reset.
void BM_FleetPages(benchmark::State& state) {
    PaintWatch watch;
    // Item views draw their cells on the viewport, so its paint events are the ones to watch.
    table()->viewport()->installEventFilter(&watch);
    firstPage();
    for (auto _ : state) {
        // Next staying disabled for two seconds is taken as the last page. With 20 pages, 19
        // iterations move forward; the twentieth goes back to the start and repeats the first
        // move. None of this is timed.
        if (!waitUntil([] { return button("Next page")->isEnabled(); }, 2000)) firstPage();
        watch.at.reset();
        watch.armed = false;
        // Connected before the click so that the reset cannot be missed. Paints that come before
        // it, still showing old rows, are ignored because the watch is not armed yet. The
        // single-shot connection removes itself, so none pile up over the iterations.
        QObject::connect(
            table()->model(), &QAbstractItemModel::modelReset, &watch,
            [&watch] { watch.armed = true; }, Qt::SingleShotConnection);
        const auto start = Clock::now();
        button("Next page")->click();
        if (!waitUntil([&] { return watch.at.has_value(); }, 10000)) {
            state.SkipWithError("page never painted");
            return;
        }
        // Uses the time stamped by the filter, so a delay before waitUntil notices the paint is
        // not counted.
        state.SetIterationTime(std::chrono::duration<double>(*watch.at - start).count());
    }
}

void BM_PlainListPages(benchmark::State& state) {
    QStringListModel model;
    QListView view;
    view.setModel(&model);
    view.resize(table()->viewport()->size());
    view.show();
    PaintWatch watch;
    view.viewport()->installEventFilter(&watch);
    qint64 cursor = 0;
    for (auto _ : state) {
        watch.at.reset();
        watch.armed = false;
        const auto start = Clock::now();
        bool done = false;
        client->call("printers.list", {{"cursor", cursor}, {"limit", 50}},
                     [&](orv::Result<QJsonObject> reply) {
                         QStringList names;
                         for (const QJsonValue& item : reply.value().value("items").toArray()) {
                             names << item.toObject().value("name").toString();
                         }
                         // The reply's cursor leads to the next page; after the last page 0 starts
                         // again from the first.
                         cursor = reply.value().value("hasMore").toBool()
                                      ? reply.value().value("cursor").toInteger()
                                      : 0;
                         // Armed before the model changes, so the paint caused by the new names
                         // counts while the view's earlier paints do not.
                         watch.armed = true;
                         model.setStringList(names);
                         done = true;
                     });
        if (!waitUntil([&] { return done && watch.at.has_value(); }, 10000)) {
            state.SkipWithError("list never painted");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(*watch.at - start).count());
    }
}

template <typename View>
void scrollSteps(benchmark::State& state, View* view, int rows) {
    std::vector<double> steps;
    for (auto _ : state) {
        QScrollBar* bar = view->verticalScrollBar();
        bar->setValue(0);
        // Draws the top position off the step clock, so the first step starts from an up-to-date
        // view. repaint() draws at once, where update() would leave it to the event loop.
        view->viewport()->repaint();
        for (int row = 1; row < rows && bar->value() < bar->maximum(); ++row) {
            const auto start = Clock::now();
            bar->setValue(bar->value() + 1);
            view->viewport()->repaint();
            steps.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    double total = 0;
    for (double step : steps) total += step;
    // Mean and percentile need at least one step, so the view must be too short to show all its
    // rows.
    state.counters["step_mean_us"] = total / double(steps.size());
    state.counters["step_p95_us"] = stat(steps, 0.95);
    state.counters["steps"] = double(steps.size());
}

void BM_FleetScroll(benchmark::State& state) {
    // The paging benchmark leaves the window on a later page.
    firstPage();
    scrollSteps(state, table(), 50);
}

void BM_PlainListScroll(benchmark::State& state) {
    QStringList names;
    for (int row = 0; row < 50; ++row) names << table()->model()->index(row, 0).data().toString();
    QStringListModel model(names);
    QListView view;
    view.setModel(&model);
    // Lets the list measure one item and use that size for all, which keeps the baseline's layout
    // cost low.
    view.setUniformItemSizes(true);
    // One unit of the scroll bar is then one row, which scrollSteps relies on.
    view.setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    view.resize(table()->viewport()->size());
    view.show();
    scrollSteps(state, &view, 50);
}

BENCHMARK(BM_FleetPages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kPages);
BENCHMARK(BM_PlainListPages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kPages);
BENCHMARK(BM_FleetScroll)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainListScroll)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    // Must be set before QApplication is constructed, since the platform plugin is chosen there.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir agents;
    const QString script = QStringLiteral(ORV_SOURCE_DIR "/bench/many-agents.sh");
    const QString state = agents.path() + "/state";
    if (QProcess::execute(script, {"start", state, QString::number(kPrinters)}) != 0) return 1;
    QFile env(state + "/env");
    env.open(QIODevice::ReadOnly);
    int port = 0;
    for (const QByteArray& line : env.readAll().split('\n')) {
        // The prefix is ten characters long, so "MANY_PORT=1161" yields 1161.
        if (line.startsWith("MANY_PORT=")) port = line.mid(10).toInt();
    }
    // Stops the agents on every return from here on. It is declared after the temporary directory
    // and so runs before that is deleted, while the script's state is still there.
    struct Stop {
        QString script, state;
        ~Stop() { QProcess::execute(script, {"stop", state}); }
    } stop{script, state};

    orv::test::CollectorSandbox box;
    const QProcessEnvironment environment = box.environment();
    // Gives this process the collector's sandbox directories too, so that paths taken from these
    // variables here do not lead to the user's own files.
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        qputenv(name, environment.value(name).toUtf8());
    }
    orv::test::RunningCollector collector(box);
    if (!collector.waitReady()) return 1;
    // The fleet is set up through a client of its own; the window opens on the complete fleet.
    orv::IpcClient setup;
    client = &setup;
    auto key = orv::loadIpcKey(box.dataDirectory(), false);
    if (!key.ok() || !setup.connectTo(box.dataDirectory(), std::move(key.value())).ok() ||
        !waitUntil([&] { return setup.isReady(); }, 10000)) {
        return 1;
    }
    for (int i = 0; i < kPrinters; ++i) {
        const QString host = QStringLiteral("127.0.%1.%2").arg(4 + i / 250).arg(1 + i % 250);
        const auto saved =
            call("printers.save",
                 {{"generation", 0},
                  {"config", QJsonObject{{"id", QStringLiteral("p%1").arg(i, 4, 10, QChar('0'))},
                                         {"name", QStringLiteral("Printer %1").arg(i)},
                                         {"host", host},
                                         {"port", port},
                                         {"version", "2c"}}},
                  {"credentials", QJsonObject{{"version", "2c"}, {"community", "colour"}}}});
        if (!saved || !saved->ok()) return 1;
    }
    call("printers.refresh", {});
    // Every printer read once.
    const auto reachable = [] {
        int count = 0;
        qint64 cursor = 0;
        for (int page = 0; page < kPages; ++page) {
            const auto list = call("printers.list", {{"cursor", cursor}, {"limit", 50}});
            // A failed page counts as no printers reached, so the surrounding wait asks again
            // instead of giving up.
            if (!list || !list->ok()) return 0;
            for (const QJsonValue& item : list->value().value("items").toArray()) {
                // A printer without a snapshot yields an undefined value, which does not equal
                // true and adds 0.
                count += item.toObject().value("snapshot").toObject().value("reachable") == true;
            }
            cursor = list->value().value("cursor").toInteger();
        }
        return count;
    };
    if (!waitUntil([&] { return reachable() == kPrinters; }, 300000)) return 1;
    orv::IpcClient ipc;
    // From here the plain list shares the window's connection. The client is declared before the
    // window and therefore outlives it.
    client = &ipc;
    orv::MainWindow main(ipc);
    window = &main;
    main.show();
    orv::connectToCollector(ipc, main, box.dataDirectory());
    // The benchmarks need a full first page: they page on from it and read 50 names from its rows.
    if (!waitUntil([&] { return table()->model()->rowCount() == 50; }, 10000)) return 1;

    // Takes the benchmark flags out of the arguments; a leftover one ends the program, but not
    // until the whole fleet has been set up.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#include "fleet_page_bench.moc"
