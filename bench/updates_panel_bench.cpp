// The Updates page showing a status of 1,000 releases (the catalog's maximum), offscreen, over a
// collector of the benchmark's own in this process: (1) one status refresh of the panel, from the
// request to the rendered page with its list of versions, beside (2) the same request through the
// same client filling a plain QComboBox with the 1,000 versions. The difference of the two is the
// panel's handling of the reply and its render.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <memory>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "core/ipc_client.h"
#include "core/ipc_server.h"
#include "settings-ui/updates_panel.h"
#include "tests/support/wait.h"

namespace {

using orv::test::waitUntil;

constexpr int kReleases = 1000;

orv::IpcClient* client = nullptr;
orv::UpdatesPanel* panel = nullptr;

QJsonObject fullStatus() {
    QJsonArray available;
    for (int i = 0; i < kReleases; ++i) {
        const QString version = QStringLiteral("1.%1.%2").arg(i / 100).arg(i % 100);
        available.append(QJsonObject{{"id", QStringLiteral("r-%1").arg(i)},
                                     {"version", version},
                                     {"sha256", QString(64, QChar(u'a' + i % 6))},
                                     {"notes", QStringLiteral("Release notes of ") + version},
                                     {"eligible", i % 10 != 0},
                                     {"reason", i % 10 != 0 ? "" : "Build downgrade or replay"},
                                     {"size", 52428800}});
    }
    return {{"installed", QJsonObject{{"version", "1.0.0"}}},
            {"available", available},
            {"operation", QJsonObject()},
            {"errorCode", ""},
            {"reporting", "active"},
            {"channel", "stable"},
            {"lastCheck", qint64(1798365570220)},
            {"cloudFollow", QJsonObject{{"mode", "standalone"}}}};
}

void BM_PanelRefresh(benchmark::State& state) {
    auto* check = panel->findChild<QPushButton*>("checkUpdates");
    auto* list = panel->findChild<QComboBox*>();
    for (auto _ : state) {
        panel->refreshTick();
        // Busy until the reply has been handled and rendered.
        if (check->isEnabled() || !waitUntil([&] { return check->isEnabled(); }, 10000)) {
            state.SkipWithError("no refresh");
            return;
        }
    }
    state.counters["listed"] = list->count();
}

void BM_PlainComboFill(benchmark::State& state) {
    QComboBox combo;
    combo.show();
    for (auto _ : state) {
        bool done = false;
        client->call("updates.status", {}, [&](orv::Result<QJsonObject> reply) {
            combo.clear();
            for (const QJsonValue& release : reply.value().value("available").toArray()) {
                combo.addItem(release.toObject().value("version").toString());
            }
            done = true;
        });
        if (!waitUntil([&] { return done; }, 10000)) {
            state.SkipWithError("no answer");
            return;
        }
    }
    state.counters["listed"] = combo.count();
}

BENCHMARK(BM_PanelRefresh)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_PlainComboFill)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir scratch;
    const QString runtime = scratch.path() + "/run";
    QDir().mkpath(runtime);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    QByteArray keyBytes(32, '\0');
    QRandomGenerator::system()->generate(keyBytes.begin(), keyBytes.end());
    const orv::SecureBytes key(keyBytes);

    orv::IpcServer server;
    const QString data = scratch.path() + "/data";
    if (!server.listen(data, orv::SecureBytes(key)).ok()) return 1;
    const QJsonObject status = fullStatus();
    server.handle(
        "updates.status",
        [&status](const QJsonObject&, const orv::IpcServer::Reply& reply) { reply(status); });
    orv::IpcClient ipc;
    if (!ipc.connectTo(data, orv::SecureBytes(key)).ok() ||
        !waitUntil([&] { return ipc.isReady(); }, 10000)) {
        return 1;
    }
    client = &ipc;
    auto updates = std::make_unique<orv::UpdatesPanel>(ipc);
    updates->resize(900, 700);
    updates->show();
    panel = updates.get();
    // The first status, asked for by the show.
    auto* list = updates->findChild<QComboBox*>();
    if (!waitUntil([&] { return list->count() > 0; }, 10000)) return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
