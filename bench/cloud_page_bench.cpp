// The cloud page over a real collector signed in to the fake cloud service: (1) the page's reload,
// from reload() to stateChanged, beside a bare cloud.state over an IpcClient of its own; (2) a
// refresh that brings 200 changed customers, from the press of "Refresh customers" to the rebuilt
// box, beside the same cloud.refreshCustomers through the bare client filling a plain QComboBox.
// Offscreen. Run it as root from the build tree: it puts the per-run test CA into the system store
// (tests/peers/test-ca.sh), as the collector trusts that store only, and takes it out again.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include <QApplication>
#include <QComboBox>
#include <QJsonArray>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

#include "core/ipc_client.h"
#include "core/ipc_key.h"
#include "settings-ui/cloud_settings.h"
#include "settings-ui/collector_connection.h"
#include "settings-ui/main_window.h"
#include "tests/support/collector_process.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using orv::test::waitUntil;

constexpr int kCustomers = 200;

// Borrowed pointers to objects on main()'s stack. main() sets all three before the benchmarks run,
// and the helpers below use them without a null check.
orv::IpcClient* bare = nullptr;
orv::CloudSettings* page = nullptr;
orv::test::FakeCloud* cloud = nullptr;

// Sends a request through the bare client and runs the wait until the reply is in. An empty
// optional means that no reply came in time; a Result holding an error means that the collector
// answered with a failure. Callers therefore test both.
std::optional<orv::Result<QJsonObject>> call(const QString& method, const QJsonObject& params) {
    std::optional<orv::Result<QJsonObject>> answer;
    bare->call(method, params, [&](orv::Result<QJsonObject> reply) { answer = reply; });
    waitUntil([&] { return answer.has_value(); }, 35000);
    return answer;
}

// 200 customers whose names carry the round, so that each refresh changes every entry.
QJsonArray customers(int round) {
    // The ids stay c0 to c199 in every round and only the names change: the last entry of round
    // 1001 is "Customer 199 round 1001".
    QJsonArray list;
    for (int i = 0; i < kCustomers; ++i) {
        list.append(
            QJsonObject{{"id", QStringLiteral("c%1").arg(i)},
                        {"name", QStringLiteral("Customer %1 round %2").arg(i).arg(round)}});
    }
    return list;
}

// Looked up by object name on every call, so the waits below repeat the search at each check.
QComboBox* box() { return page->findChild<QComboBox*>("cloudCustomer"); }
QPushButton* refresh() { return page->findChild<QPushButton*>("refreshCustomers"); }

void BM_PageReload(benchmark::State& state) {
    int applied = 0;
    // The lambda holds a reference to a local counter, so the connection must not outlive this
    // function. That is why a failure below leaves the loop with break and not return: the
    // disconnect has to run.
    const auto connection =
        QObject::connect(page, &orv::CloudSettings::stateChanged, [&] { ++applied; });
    for (auto _ : state) {
        // Taken before reload(), so that signals from earlier iterations cannot end the wait. With
        // 7 states applied so far, only an eighth does.
        const int before = applied;
        const auto start = Clock::now();
        page->reload();
        if (!waitUntil([&] { return applied > before; }, 10000)) {
            state.SkipWithError("no state applied");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    QObject::disconnect(connection);
}

void BM_BareCloudState(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto reply = call("cloud.state", {});
        if (!reply || !reply->ok()) {
            state.SkipWithError("cloud.state failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

void BM_PageCustomerRefresh200(benchmark::State& state) {
    // Rounds must not repeat, or a name already in the box would end the wait at once. With 50
    // iterations this benchmark uses 1001 to 1050, the plain one 2001 to 2050, and the login in
    // main() uses 0.
    int round = 1000;
    for (auto _ : state) {
        ++round;
        // Scripted before the clock starts, so building the 200 customers is not timed.
        cloud->script("GET /api/collector-session", {{"customers", customers(round)}}, 1);
        // The last entry stands for the whole list. While the box is empty or shorter, itemText()
        // returns an empty string for this index, so a half-filled box does not match.
        const QString last = QStringLiteral("Customer %1 round %2").arg(kCustomers - 1).arg(round);
        // click() does nothing on a disabled button, so the previous refresh must have released it
        // first. A timeout here is not reported directly; it shows up as the failed wait below.
        waitUntil([] { return refresh()->isEnabled(); }, 10000);
        const auto start = Clock::now();
        refresh()->click();
        if (!waitUntil([&] { return box()->itemText(kCustomers - 1) == last; }, 10000)) {
            state.SkipWithError("customers never shown");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

void BM_PlainComboBoxRefresh200(benchmark::State& state) {
    QComboBox plain;
    plain.show();
    int round = 2000;
    for (auto _ : state) {
        ++round;
        cloud->script("GET /api/collector-session", {{"customers", customers(round)}}, 1);
        const auto start = Clock::now();
        const auto reply = call("cloud.refreshCustomers", {{"generation", 0}});
        if (!reply || !reply->ok()) {
            state.SkipWithError("cloud.refreshCustomers failed");
            break;
        }
        // Clearing and filling belong to the measured time, as the page's own rebuild does in the
        // benchmark above.
        plain.clear();
        for (const QJsonValue& value : reply->value().value("authenticatedCustomers").toArray()) {
            const QJsonObject customer = value.toObject();
            plain.addItem(customer.value("name").toString(), customer.value("id").toString());
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

// The iteration count is fixed, so the library does not search for one, and the reported time is
// what SetIterationTime() was given. Scripting and waiting for the button therefore stay out of
// the result.
BENCHMARK(BM_PageReload)->Unit(benchmark::kMillisecond)->Iterations(200)->UseManualTime();
BENCHMARK(BM_BareCloudState)->Unit(benchmark::kMillisecond)->Iterations(200)->UseManualTime();
BENCHMARK(BM_PageCustomerRefresh200)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->UseManualTime();
BENCHMARK(BM_PlainComboBoxRefresh200)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    // Has to be set before QApplication is constructed, which is when Qt picks its platform
    // plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir peers;
    qputenv("ORV_PEERS_DIR", peers.path().toUtf8());
    const QString script = QStringLiteral(ORV_SOURCE_DIR "/tests/peers/test-ca.sh");
    const QString state = peers.path() + "/test-ca";
    if (QProcess::execute(script, {"start", state}) != 0) return 1;
    // Takes the CA out again on every return below, early ones included. Locals are destroyed in
    // reverse order, so the server and collector declared later are gone by then, while the
    // directory in peers still exists.
    struct Stop {
        QString script, state;
        ~Stop() { QProcess::execute(script, {"stop", state}); }
    } stop{script, state};
    const QString unavailable = orv::test::testCaUnavailable();
    if (!unavailable.isEmpty()) {
        qWarning("%s", qPrintable(unavailable));
        return 1;
    }
    orv::test::FakeCloud server;
    if (!server.error().isEmpty()) return 1;
    cloud = &server;

    orv::test::CollectorSandbox sandbox;
    const QProcessEnvironment environment = sandbox.environment();
    // Copies the sandbox's directories into this process's own environment, so that the window and
    // clients created here do not work from the user's.
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        qputenv(name, environment.value(name).toUtf8());
    }
    orv::test::RunningCollector collector(sandbox);
    if (!collector.waitReady()) return 1;
    orv::IpcClient plain;
    bare = &plain;
    // The order of the conditions matters: the key is moved out only once it is known to be there,
    // and a successful connectTo() still needs a wait until the client is ready for calls.
    auto key = orv::loadIpcKey(sandbox.dataDirectory(), false);
    if (!key.ok() || !plain.connectTo(sandbox.dataDirectory(), std::move(key.value())).ok() ||
        !waitUntil([&] { return plain.isReady(); }, 10000)) {
        return 1;
    }
    // Signed in with 200 customers before the window opens: its page adopts the session.
    server.script("POST /api/login", {{"customers", customers(0)}}, 1);
    // Goes through call(), so bare must already be connected.
    const auto login = call("cloud.login", {{"generation", 0},
                                            {"serverUrl", server.url().toString()},
                                            {"username", "u"},
                                            {"password", "p"}});
    if (!login || !login->ok()) return 1;

    // The window has a connection of its own, separate from the bare client. It is declared before
    // the window, which is given a reference to it.
    orv::IpcClient ipc;
    orv::MainWindow main(ipc);
    main.show();
    page = main.findChild<orv::CloudSettings*>("cloudPage");
    orv::connectToCollector(ipc, main, sandbox.dataDirectory());
    main.findChild<QPushButton*>("nav1")->click();
    // Waits for the 200 customers of the login and for the button, so the first iteration starts
    // from a filled, idle page. box() and refresh() go through page, which must be set by now.
    if (!waitUntil([] { return box()->count() == kCustomers && refresh()->isEnabled(); }, 10000)) {
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
