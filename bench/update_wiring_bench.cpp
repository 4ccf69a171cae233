// The bootstrap prerequisite over a helper directory of 40 signed files and 150 MiB (the check
// blocks the collector's main thread), beside SHA-256 of the same files plus three plain
// `--runtime-info` runs of the stub programs, same run. The files stay in the page cache (warm).
// And a 256 MiB download through the collector's whole update side (updates.approve over the
// local connection, a cloud report request and a coalesced updates.changed per status change)
// beside the update client alone, from the same local HTTPS update server.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

#include <openssl/evp.h>

#include "bench/artifact_peer.h"
#include "bench/full_catalog.h"
#include "core/build_info.h"
#include "service/collector_service.h"
#include "service/installation_checks.h"
#include "service/lifecycle.h"
#include "service/platform/desktop_shell.h"
#include "service/tests/service_fixture.h"
#include "service/update_startup.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/update_server.h"
#include "tests/support/wait.h"
#include "updates/client/client.h"
#include "updates/client/https_transport.h"
#include "updates/installation/bootstrap_prerequisite.h"

namespace {

using namespace orv::updates;

// The three programs of kPrograms plus 37 runtime files. helper-runtime.json is not among the 40.
constexpr int kFiles = 40;
// Shared out over the 37 runtime files alone; the small stub scripts come on top, so the byte rate
// of both rows is nominal by the same amount.
constexpr qint64 kTotalBytes = 150LL * 1024 * 1024;
const char* const kPrograms[] = {"orv-update-helper", "orv-update-bootstrap", "orv-settings"};

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// False when the program cannot be started, runs longer than 60 seconds or exits with a code other
// than 0. The output is trimmed, so a key pin printed with a line end can be used as it is.
bool run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0) return false;
    if (output) *output = process.readAllStandardOutput().trimmed();
    return true;
}

// SHA-256 with the same library and read size as the check's own hashing.
QString sha256(const QString& path) {
    QFile file(path);
    // An unreadable file gives an empty string, not the digest of empty content.
    if (!file.open(QIODevice::ReadOnly)) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free);
    EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr);
    while (!file.atEnd()) {
        const QByteArray piece = file.read(65536);
        EVP_DigestUpdate(hash.get(), piece.constData(), static_cast<size_t>(piece.size()));
    }
    // The buffer has room for the largest digest of the library. EVP_DigestFinal_ex reports the
    // length really used, 32 bytes here, which become 64 hexadecimal characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(hash.get(), digest, &length);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)).toHex());
}

// A helper directory as the bootstrap leaves it: three stub programs and 37 runtime files, all
// signed with the installation's publisher key, described in helper-runtime.json.
struct HelperDirectory {
    QTemporaryDir dir;
    QString helper;
    QStringList files;
    InstallerConfig config;
    // Set as the constructor's last step. An early return, when a key, pin or signature cannot be
    // made, leaves it false, and both benchmarks then skip themselves.
    bool ready = false;

    HelperDirectory() {
        // The canonical path has symbolic links resolved, so the helper path in the configuration
        // does not depend on how the temporary directory is reached.
        const QString root = QDir(dir.path()).canonicalPath();
        helper = root + "/helper";
        QDir().mkpath(helper + "/lib");
        const QString key = root + "/publisher.pem";
        QByteArray pin;
        // The key pair is made anew for this directory. Its pin becomes the publisherIdentity of
        // the configuration, and the same key signs the files below, so the two belong together.
        if (!run("openssl", {"genpkey", "-algorithm", "ed25519", "-out", key}) ||
            !run(ORV_PUBLISHER_SIGN, {"pin", key}, &pin)) {
            return;
        }
        // One build record feeds the stub answers, the description and the configuration, so that
        // the three agree on version, commit and sequence. Change it here and not in one of the
        // copies.
        const QJsonObject build{{"product", "orv"},
                                {"version", "2.1.0"},
                                {"sourceCommit", QString(40, 'c')},
                                {"sequence", 21}};
        for (const char* name : kPrograms) {
            // Only orv-update-helper also states a helperProtocol, and it is the same 1.1.0 that
            // the description gives; the other two programs answer with the build alone.
            const QJsonObject answer =
                QString(name) == "orv-update-helper"
                    ? QJsonObject{{"helperProtocol", "1.1.0"}, {"build", build}}
                    : QJsonObject{{"build", build}};
            // The JSON stands between single quotes in the shell script, so its values must not
            // contain one. The script ignores its arguments and prints the same answer whatever it
            // is asked.
            write(name, "#!/bin/sh\nprintf '%s' '" + compact(answer) + "'\nexit 0\n", true);
        }
        // 157,286,400 / 37 gives 4,250,983 bytes per file; the division drops the remaining 29
        // bytes of the total.
        const qint64 each = kTotalBytes / (kFiles - 3);
        // The fixed seed repeats the same sequence of numbers on every run, while the files differ
        // from one another because the generator carries on from file to file.
        QRandomGenerator generator(7);
        for (int i = 0; i < kFiles - 3; ++i) {
            QByteArray content(each, Qt::Uninitialized);
            generator.fillRange(reinterpret_cast<quint32*>(content.data()),
                                content.size() / sizeof(quint32));
            write(QString("lib/libruntime%1.so").arg(i), content, false);
        }
        QJsonArray entries;
        for (const QString& file : files) {
            // Signing comes before the size and digest are taken, so the entry describes the file
            // as it is after signing. Any later change to a file would make its entry stale.
            if (!run(ORV_PUBLISHER_SIGN, {"sign", key, helper + "/" + file})) return;
            const QFileInfo info(helper + "/" + file);
            entries.append(QJsonObject{{"path", file},
                                       {"type", "file"},
                                       {"executable", info.permission(QFile::ExeOwner)},
                                       {"size", info.size()},
                                       {"sha256", sha256(info.filePath())}});
        }
        // Written directly and not through write(), which would add it to files. The description
        // therefore does not list itself, and the plain row does not hash it.
        QFile description(helper + "/helper-runtime.json");
        description.open(QIODevice::WriteOnly);
        description.write(compact(
            {{"schema", 1},
             {"helperProtocol", "1.1.0"},
             {"runtime",
              QJsonObject{{"build", QJsonObject{{"version", build.value("version")},
                                                {"sourceCommit", build.value("sourceCommit")},
                                                {"sequence", build.value("sequence")}}},
                          {"files", entries}}}}));
        description.close();
        config.helperDirectory = helper;
        config.publisherIdentity = QString::fromLatin1(pin);
        config.channel = "stable";
        config.installed = build;
        // The description has been written by now. These two fields go into the configuration's
        // copy of the build record and appear neither there nor in the stub answers.
        config.installed.insert("digest", QString(64, 'd'));
        config.installed.insert("agentVersion", "1.1.0");
        ready = true;
    }

    // Each name written here also enters files, the list that drives signing, the description's
    // entries and the plain row's hashing. A name with a subdirectory needs that directory to
    // exist already, which is why the constructor creates lib first.
    void write(const QString& name, const QByteArray& content, bool executable) {
        QFile file(helper + "/" + name);
        file.open(QIODevice::WriteOnly);
        file.write(content);
        file.close();
        // Sets the complete permissions, 0600 or 0700, with nothing for group or others. The
        // description later reads the executable flag back from the file.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner |
                            (executable ? QFile::ExeOwner : QFile::Permissions()));
        files.append(name);
    }
};

// Built on the first call, by whichever of the two benchmarks runs first, and then shared. Both
// call it ahead of their loop, so the costly key, file and signature work is not timed. The
// directory stays until the program exits.
HelperDirectory& helperDirectory() {
    static HelperDirectory made;
    return made;
}

void BM_CheckBootstrapPrerequisite(benchmark::State& state) {
    HelperDirectory& made = helperDirectory();
    if (!made.ready) return state.SkipWithError("helper directory not made");
    for (auto _ : state) {
        // A new platform object for each check, so it carries nothing over from the iteration
        // before.
        BootstrapPlatform platform;
        const orv::Result<QJsonObject> result = checkBootstrapPrerequisite(made.config, platform);
        // A refusal stops the row with the check's own message, because an early refusal would be
        // timed as a very quick check.
        if (!result.ok()) return state.SkipWithError(result.error().message.toUtf8().constData());
    }
    state.SetBytesProcessed(state.iterations() * kTotalBytes);
}
BENCHMARK(BM_CheckBootstrapPrerequisite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashFilesAndRunProgramsPlainly(benchmark::State& state) {
    HelperDirectory& made = helperDirectory();
    if (!made.ready) return state.SkipWithError("helper directory not made");
    for (auto _ : state) {
        // The baseline's work runs strictly one after another: each file is read and hashed in
        // turn, then the three programs are started singly, each waited for before the next.
        for (const QString& file : made.files)
            benchmark::DoNotOptimize(sha256(made.helper + "/" + file));
        for (const char* name : kPrograms) run(made.helper + "/" + name, {"--runtime-info"});
    }
    // The same nominal byte count as the prerequisite row, so the two rates can be compared
    // directly.
    state.SetBytesProcessed(state.iterations() * kTotalBytes);
}
BENCHMARK(BM_HashFilesAndRunProgramsPlainly)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the download through the whole update side, beside the update client alone ----

constexpr qint64 kArtifactSize = qint64(256) << 20;
// Main sets both before any benchmark runs. servedCatalog builds on them at its first call and
// keeps the outcome, so setting them later would have no effect on the catalogue.
orv::test::UpdateServer* server = nullptr;
orv::test::UpdateServer::Artifact artifact;

// Both download rows start from this record. Its version 1.0.0 lies below the 1.1.0 release in the
// catalogue, so there is an update to approve.
QJsonObject installedBuild() {
    return {{"product", "collector"},
            {"target", orv::build_info::target},
            {"architecture", orv::build_info::architecture},
            {"version", "1.0.0"},
            {"sequence", 1},
            {"digest", QString(64, 'c')},
            {"sourceCommit", QString(40, 'e')},
            {"runtimeMajor", 6},
            {"storageVersion", 2},
            {"osVersion", "6.1.0"},
            {"agentVersion", "1.0.0"}};
}

// The catalogue of one 1.1.0 release of the served artifact, served for every check of the run.
const orv::bench::FullCatalog& servedCatalog(QJsonObject& release) {
    // The record takes over the digest and size of the artifact really being served. The approvals
    // send that same digest, so release, approval and download all refer to one file.
    static QJsonObject made = [] {
        QJsonObject record = orv::bench::benchRelease(1);
        record.insert("sha256", artifact.sha256);
        record.insert("size", artifact.size);
        return record;
    }();
    // Initialised after made, which it signs. As both are function statics, signing and scripting
    // the server happen once, and the two benchmarks get the same catalogue and trust.
    static const orv::bench::FullCatalog catalog = [] {
        const orv::bench::FullCatalog signedCatalog = orv::bench::signCatalog(
            server->origin().toString(), QDateTime::currentMSecsSinceEpoch() - 1000, {made});
        server->script("/api/updates/v1/transitions?after=1",
                       {{"status", 200}, {"body", R"({"transitions":[]})"}});
        server->script("/api/updates/v1/catalog/stable",
                       {{"status", 200}, {"body", QString::fromLatin1(signedCatalog.envelope)}});
        return signedCatalog;
    }();
    // Hands the caller a copy of the record, which it needs for the id to approve.
    release = made;
    return catalog;
}

// Missing fields turn into empty objects and an empty string, so a status without an operation
// gives "" and matches neither "ready" nor "failed". Used on notification parameters and on the
// client's own status alike.
QString phaseOf(const QJsonObject& status) {
    return status.value("operation").toObject().value("phase").toString();
}

// The collector's update side over a real IPC server, service and lifecycle: approved through
// updates.approve, done when the settings window's connection receives updates.changed with the
// phase "ready". Every status change on the way asks the cloud sync for a report and is coalesced.
void WiringDownload(benchmark::State& state) {
    if (!server) return state.SkipWithError("the update server is not running");
    QJsonObject release;
    const orv::bench::FullCatalog& catalog = servedCatalog(release);
    orv::test::ServiceFixture fixture;
    // The fixture, service and lifecycle are set up once and serve all iterations; only the update
    // side and its directories are made anew each time.
    std::unique_ptr<orv::CollectorService> service = fixture.makeService();
    if (!service->initialize().ok()) return state.SkipWithError("the service did not start");
    orv::Lifecycle lifecycle(*fixture.ipc,
                             orv::createDesktopShell(fixture.scratch.dataDirectory(), false),
                             fixture.scratch.dataDirectory());
    service->attachLifecycle(&lifecycle);
    QString phase;
    int seen = 0;
    // Keeps the phase of the latest updates.changed and counts those events. The timed wait below
    // watches phase, so completion is measured where a client of the IPC server sees it.
    QObject::connect(&fixture.client(), &orv::IpcClient::notification,
                     [&](const QString& event, const QJsonObject& params) {
                         if (event != "updates.changed") return;
                         phase = phaseOf(params);
                         ++seen;
                     });
    int requestNumber = 0;
    double events = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // With a state directory of its own, an iteration finds nothing left by the previous
        // download and has to fetch the whole artifact again.
        QTemporaryDir directory;
        QDir().mkpath(directory.filePath("helper"));
        orv::InstalledState installed;
        InstallerConfig config;
        config.helperDirectory = directory.filePath("helper");
        config.stateDirectory = directory.filePath("update-state");
        config.channel = "stable";
        config.trust = catalog.trust;
        installed.config = config;
        installed.installedBuild = installedBuild();
        installed.installedChannel = "stable";
        // Joins the shared service, cloud sync, lifecycle and IPC server with this iteration's
        // configuration. The parts are handed over by reference from objects declared outside the
        // loop, which outlive the side.
        auto side = std::make_unique<orv::UpdateSide>(orv::UpdateSideParts{
            *service, service->cloudSync(), lifecycle, *fixture.ipc, *fixture.credentials,
            *fixture.cloud, fixture.scratch.dataDirectory(), installed, true});
        // The check brings in the catalogue before the approval names a release from it. It runs
        // with the timer paused, so the measured span starts at updates.approve.
        if (!fixture.call("updates.check").ok()) return state.SkipWithError("the check failed");
        // The condition never holds, so this is a plain wait of 150 ms that lets notifications
        // caused by the check arrive. They are wiped by the two resets below and cannot be taken
        // for progress of the download.
        orv::test::waitUntil([] { return false; }, 150);
        phase.clear();
        seen = 0;
        state.ResumeTiming();
        // The request id counts up, bench-1, bench-2 and so on, so each approval in this run has
        // its own.
        const orv::Result<QJsonObject> approved = fixture.call(
            "updates.approve", {{"releaseId", release.value("id")},
                                {"sha256", artifact.sha256},
                                {"requestId", QString("bench-%1").arg(++requestNumber)}});
        // A refused approval skips the wait altogether. "failed" ends it too, so a broken download
        // is reported at once and not after the full 120 seconds.
        const bool ready =
            approved.ok() &&
            orv::test::waitUntil([&] { return phase == "ready" || phase == "failed"; }, 120000);
        state.PauseTiming();
        events += seen;
        // Gone before the hand-over that "ready" starts would stop this collector.
        side.reset();
        // The timer has to be running again before the next iteration pauses it, so it is resumed
        // ahead of the failure test as well.
        state.ResumeTiming();
        if (!ready || phase != "ready") return state.SkipWithError("the download failed");
    }
    state.SetBytesProcessed(state.iterations() * kArtifactSize);
    // The average number of updates.changed events per download. The count is taken before the
    // side is destroyed and leaves out those from the check.
    state.counters["changedEvents"] = events / static_cast<double>(state.iterations());
}

// The baseline has no service, IPC or cloud sync: it calls the client directly and reads its
// status. Catalogue, installed build and artifact are the same as in WiringDownload, so the
// difference between the rows is the cost of the wiring.
void ClientAloneDownload(benchmark::State& state) {
    if (!server) return state.SkipWithError("the update server is not running");
    QJsonObject release;
    const orv::bench::FullCatalog& catalog = servedCatalog(release);
    int requestNumber = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir directory;
        HttpsTransport transport;
        Config config;
        config.trust = catalog.trust;
        config.stateDirectory = directory.filePath("update-state");
        config.installed = installedBuild();
        Client client(std::move(config), transport);
        bool ok = false;
        {
            QEventLoop loop;
            // The check has an event loop of its own and is finished before the timer resumes, as
            // in the other row.
            client.check([&](orv::Result<QJsonObject> result) {
                ok = result.ok();
                loop.quit();
            });
            loop.exec();
        }
        if (!ok) return state.SkipWithError("the check failed");
        state.ResumeTiming();
        // Looked at every 20 ms, the least a watcher can do.
        QEventLoop loop;
        QTimer poll;
        // The client is polled for its phase, and either final phase ends the loop.
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            const QString phase = phaseOf(client.status());
            if (phase == "ready" || phase == "failed") loop.quit();
        });
        // The end of a download can be noticed about 20 ms late, which is small beside a transfer
        // of 256 MiB.
        poll.start(20);
        client.approve(release.value("id").toString(), artifact.sha256,
                       QString("bench-%1").arg(++requestNumber),
                       [&](orv::Result<QJsonObject> result) { ok = result.ok(); });
        // ok is still true from the check, so the loop is entered unless approve has already
        // reported a refusal by the time it returns. In that case no download would ever end the
        // loop.
        if (ok) loop.exec();
        // The loop also ends on "failed", so the phase is read once more before the iteration
        // counts.
        if (!ok || phaseOf(client.status()) != "ready") {
            return state.SkipWithError("the download failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * kArtifactSize);
}

// Five downloads come to 1.25 GiB per row. The fixed count keeps the library from repeating so
// long a run to settle on a number of its own.
BENCHMARK(WiringDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(ClientAloneDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    // Set before the peer, the fixture or a temporary directory creates anything, so new files are
    // not open to group or others.
    umask(077);
    QCoreApplication app(argc, argv);
    orv::bench::ArtifactPeer peer(kArtifactSize);
    server = peer.server();
    // Must be in place before the benchmarks run, because the release record and both approvals
    // take their digest from it.
    artifact = peer.artifact();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server = nullptr;
    return 0;
}
