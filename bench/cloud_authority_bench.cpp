// The apply-time cloud-follow guard against the local fake cloud service and update server (a
// catalogue that fills the payload cap), beside the least it must do: one plain POST of the
// update-target request, one plain GET of the catalogue and one catalogue verification. And the
// reconciliation of a settled operation, which every --launch pays, beside reading operation.json
// and state.json through the state store.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "bench/full_catalog.h"
#include "bench/local_test_ca.h"
#include "cloud/client/cloud_client.h"
#include "core/build_info.h"
#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "storage/cloud_store.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/update_server.h"
#include "update-helper/cloud_follow_guard.h"
#include "update-helper/installer.h"
#include "update-helper/platform_installer.h"
#include "updates/client/https_transport.h"
#include "updates/cloud-follow/registration_binding.h"
#include "updates/installation/installer_config.h"
#include "updates/installation/state_store.h"
#include "updates/metadata/catalog.h"

namespace {

using namespace orv::updates;

// The fake cloud is scripted by method and path together, the update server by path alone, hence
// the different forms of these two keys.
const QString kTargetKey = "POST /api/collectors/update-target";
const QString kCatalog = "/api/updates/v1/catalog/stable";
const QString kCredentialRef = "cloud/registration";
// One token for both routes: main stores it in the credential that the guard's profile holds, and
// the plain POST sends it directly.
const QByteArray kToken = "collector-token";

// What the two network benchmarks share. The pointers are borrowed from main, which owns the
// servers and the profile directory.
struct Peers {
    orv::test::FakeCloud* cloud = nullptr;
    orv::test::UpdateServer* server = nullptr;
    orv::bench::FullCatalog catalog;
    QString profile;
    QJsonObject binding;
};
// Set only once every step of the set-up has succeeded, so a non-null value means that all fields
// are filled. Guard and PlainPostGetVerify skip while it is null.
Peers* peers = nullptr;

// Builds the answer of the update-target request for the registration that main stores: the
// server, collector and key ids repeat the saved ones, and the installation id is read from the
// binding. peers must therefore be set. It is issued now and expires 120,000 ms later.
QJsonObject freshTarget() {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    return {{"schema", 1},
            {"serverId", "srv-1"},
            {"collectorId", "col-1"},
            {"installationId", peers->binding.value("installationId")},
            {"keyId", "key-1"},
            {"version", "1.2.0"},
            {"revision", QString(40, 'b')},
            {"channel", "stable"},
            {"issuedAt", now},
            {"expiresAt", now + 120000}};
}

// Withdraws the earlier answer before adding the new one, so that an ageing target does not stay
// in the script beside the fresh one.
void answerFreshTarget() {
    peers->cloud->unscript(kTargetKey);
    peers->cloud->script(kTargetKey,
                         {{"status", 200}, {"json", QJsonObject{{"target", freshTarget()}}}});
}

void Guard(benchmark::State& state) {
    if (!peers) return state.SkipWithError("the local peers are not running");
    InstallerConfig config;
    config.profileDirectory = peers->profile;
    // Made once and called in every iteration, so its construction is not part of the measured
    // time.
    const auto guard = makeCloudFollowGuard(config);
    // The operation carries the binding together with the fingerprint computed from that same
    // binding, so the two agree with each other and with the registration in the profile.
    const QJsonObject operation{{"cloudFollow", QJsonObject{{"binding", peers->binding},
                                                            {"registrationGeneration",
                                                             bindingFingerprint(peers->binding)}}}};
    for (auto _ : state) {
        state.PauseTiming();
        answerFreshTarget();  // a target lives two minutes
        state.ResumeTiming();
        // The number of iterations is left to the library, so a run may last longer than one
        // target lives; that is why the answer is renewed in each pass.
        const auto answer = guard(operation, peers->catalog.trust, {});
        if (!answer.ok()) return state.SkipWithError(qPrintable(answer.error().code));
        benchmark::DoNotOptimize(answer);
    }
    // Reported beside the time because the work of verifying depends on how many releases the
    // catalogue holds.
    state.counters["releases"] = peers->catalog.releases;
}
BENCHMARK(Guard)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same POST and GET on fresh clients, and the verification.
void PlainPostGetVerify(benchmark::State& state) {
    if (!peers) return state.SkipWithError("the local peers are not running");
    for (auto _ : state) {
        state.PauseTiming();
        answerFreshTarget();
        state.ResumeTiming();
        bool posted = false;
        {
            // Client and loop live in a block of their own, so the connection is closed before the
            // GET begins and none is carried over to the next iteration. The steps run strictly
            // one after the other.
            orv::CloudClient client(false);
            QEventLoop loop;
            // The callback captures locals by reference, which holds because exec() keeps this
            // block alive until the callback has quit the loop.
            client.request(orv::HttpMethod::Post, peers->cloud->url(),
                           "/api/collectors/update-target", kToken, {},
                           [&](orv::Result<QJsonObject> result) {
                               posted = result.ok();
                               loop.quit();
                           });
            loop.exec();
        }
        QByteArray body;
        bool fetched = false;
        {
            HttpsTransport transport;
            QEventLoop loop;
            // The first callback accepts status 200 alone, the second gathers the chunks and the
            // last ends the wait. The body is collected whole because verifyCatalog takes the
            // envelope in one piece.
            transport.get(
                peers->server->url(kCatalog), 0, {},
                [](int status, const HeaderMap&) { return status == 200; },
                [&](const QByteArray& chunk) {
                    body += chunk;
                    return true;
                },
                [&](orv::Result<QJsonObject> result) {
                    fetched = result.ok();
                    loop.quit();
                });
            loop.exec();
        }
        const auto verified =
            verifyCatalog(body, peers->catalog.trust, {}, QDateTime::currentMSecsSinceEpoch());
        // The three outcomes are judged together at the end. After a failed GET the verification
        // still runs on whatever arrived, but the iteration is then discarded.
        if (!posted || !fetched || !verified.ok()) return state.SkipWithError("a step failed");
        benchmark::DoNotOptimize(verified);
    }
}
BENCHMARK(PlainPostGetVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

// An installation whose operation has ended: what --launch reconciles before it starts the
// collector.
struct SettledInstallation {
    // The first member, so it is destroyed last; its destruction removes the whole installation
    // from disk.
    QTemporaryDir root;
    QString installation;
    QString stateDirectory;

    SettledInstallation() {
        const QString base = QDir(root.path()).canonicalPath();
        for (const char* name : {"app", "profile", "updater", "update-state"}) {
            QDir().mkdir(base + "/" + name);
        }
        stateDirectory = base + "/update-state";
        const QJsonObject installed{{"product", "collector"},
                                    {"target", orv::build_info::target},
                                    {"architecture", orv::build_info::architecture},
                                    {"version", "1.1.0"},
                                    {"sequence", 1},
                                    {"digest", QString(64, 'c')},
                                    {"sourceCommit", QString(40, 'e')},
                                    {"runtimeMajor", 6},
                                    {"storageVersion", 2},
                                    {"ipcVersion", 1},
                                    {"osVersion", "6.1.0"},
                                    {"agentVersion", "1.1.0"}};
        // Repeats the version, sequence, digest and commit of the installed build. As the
        // operation's current build it says that the machine is back on 1.1.0 and that the 1.2.0
        // target did not stay.
        const QJsonObject build{{"version", "1.1.0"},
                                {"sequence", 1},
                                {"digest", QString(64, 'c')},
                                {"sourceCommit", QString(40, 'e')},
                                {"storageWriteVersion", 2}};
        installation = base + "/updater/installation.json";
        // The trust comes from the running peers if there are any, and otherwise from a catalogue
        // made on the spot. The two settled-state benchmarks thus also run when the local servers
        // could not be started.
        write(installation,
              {{"schema", 1},
               {"appDirectory", base + "/app"},
               {"profileDirectory", base + "/profile"},
               {"helperDirectory", base + "/updater"},
               {"stateDirectory", stateDirectory},
               {"launcherRelative", "orv-settings"},
               {"coreRelative", "orv-collector"},
               {"publisherIdentity", "sha256:" + QString(64, 'a')},
               {"trust",
                trustToJson(
                    peers ? peers->catalog.trust
                          : orv::bench::makeFullCatalog("https://updates.example.test", 0).trust)},
               {"installed", installed}});
        write(stateDirectory + "/state.json", {{"channels", QJsonObject{}}});
        // Both phases read rolled-back, which is what makes this operation an ended one; an
        // unfinished phase would have the benchmark measure recovery work instead.
        write(stateDirectory + "/operation.json",
              {{"id", "op-1"},
               {"releaseId", "r-1"},
               {"digest", QString(64, 'd')},
               {"current", build},
               {"target", QJsonObject{{"version", "1.2.0"},
                                      {"sequence", 2},
                                      {"digest", QString(64, 'd')},
                                      {"sourceCommit", QString(40, 'b')},
                                      {"storageWriteVersion", 2}}},
               {"actor", "local-user"},
               {"phase", "rolled-back"},
               {"helperPhase", "rolled-back"},
               {"backupReference", "op-1"},
               {"writesResumed", false}});
    }

    static void write(const QString& path, const QJsonObject& object) {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) file.write(QJsonDocument(object).toJson());
    }
};

void ReconcileSettled(benchmark::State& state) {
    SettledInstallation settled;
    // Loaded once, so parsing installation.json is not timed. It also shows early whether the
    // files written by the constructor can be used.
    const auto config = loadInstallerConfig(settled.installation);
    if (!config.ok()) return state.SkipWithError(qPrintable(config.error().code));
    for (auto _ : state) {
        // Platform and installer are made anew each time, as a separate launch would do. The
        // platform is declared first, so it outlives the installer it is passed to.
        PlatformInstaller platform;
        Installer installer = Installer::create(config.value(), platform, {}, {}, {});
        const auto reconciled = installer.reconcile();
        if (!reconciled.ok()) return state.SkipWithError(qPrintable(reconciled.error().code));
        benchmark::DoNotOptimize(reconciled);
    }
}
BENCHMARK(ReconcileSettled)->Unit(benchmark::kMicrosecond);

// The baseline: the state store locked and both files read.
void ReadOperationAndState(benchmark::State& state) {
    SettledInstallation settled;
    for (auto _ : state) {
        StateStore store(settled.stateDirectory);
        // Kept in a local until the end of the iteration instead of being dropped at once, so both
        // reads take place within the lifetime of the lock result.
        const auto locked = store.lock();
        const auto operation = store.readOperation();
        const auto read = store.readState();
        if (!locked.ok() || !operation.ok() || !read.ok()) return state.SkipWithError("read");
        benchmark::DoNotOptimize(operation);
    }
}
BENCHMARK(ReadOperationAndState)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    QCoreApplication app(argc, argv);
    // The credential key lives under the home directory, as for the detached helper.
    QTemporaryDir home;
    // Set before any credential code runs, so the key is created in a temporary home and not in
    // the user's own.
    qputenv("HOME", QFile::encodeName(home.path()));
    // This variable would take precedence over the .config directory under HOME and lead the
    // lookup out of the temporary home.
    qunsetenv("XDG_CONFIG_HOME");
    // Declared before both servers, so it is set up first and, locals being destroyed in reverse
    // order, removed after they have gone.
    const orv::bench::LocalTestCa ca;
    std::unique_ptr<orv::test::FakeCloud> cloud;
    std::unique_ptr<orv::test::UpdateServer> server;
    QTemporaryDir profile;
    Peers running;
    if (ca.trusted()) {
        cloud = std::make_unique<orv::test::FakeCloud>();
        server = std::make_unique<orv::test::UpdateServer>();
        if (cloud->error().isEmpty() && server->error().isEmpty()) {
            running.cloud = cloud.get();
            running.server = server.get();
            running.profile = QDir(profile.path()).canonicalPath();
            // Signed for the origin of the server just started, so it cannot be made any earlier.
            // The time passed in lies one second in the past.
            running.catalog = orv::bench::makeFullCatalog(
                server->origin().toString(), QDateTime::currentMSecsSinceEpoch() - 1000);
            server->script(kCatalog, {{"status", 200},
                                      {"body", QString::fromLatin1(running.catalog.envelope)}});
            (void)orv::CloudStore(running.profile + "/cloud.sqlite")
                .saveState({{"status", "active"},
                            {"accessState", "allowed"},
                            {"serverUrl", cloud->url().toString()},
                            {"serverId", "srv-1"},
                            {"collectorId", "col-1"},
                            {"keyId", "key-1"},
                            {"credentialRef", kCredentialRef}});
            const QString root = running.profile + "/credentials";
            // The store and its file backend are given the same root, inside the profile that the
            // guard is later pointed at.
            orv::CredentialStore credentials(root, orv::makeProtectedFileBackend(root));
            // The three ids must equal those in the cloud state saved above, since credential and
            // state describe the same registration.
            const QJsonObject credential{{"serverId", "srv-1"},
                                         {"collectorId", "col-1"},
                                         {"keyId", "key-1"},
                                         {"token", QString::fromLatin1(kToken)}};
            (void)credentials.write(
                kCredentialRef,
                orv::SecureBytes(QJsonDocument(credential).toJson(QJsonDocument::Compact)));
            // Derived from the profile on disk, so it has to follow both writes. An empty binding
            // means that no usable registration was found there; peers then stays null and the
            // network benchmarks skip.
            running.binding = currentCloudBinding(running.profile);
            if (!running.binding.isEmpty()) peers = &running;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Cleared while the servers still exist, so the global does not point at destroyed locals once
    // main returns.
    peers = nullptr;
    return 0;
}
