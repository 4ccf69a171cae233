// The update helper's restricted health run of the real collector over a profile whose
// printers.sqlite holds 100 MB, beside driving the same --update-health child directly: start
// it, record its identity and nonce in operation.json, hand it the permission and read its
// report. Both pay for the child's storage checks; the difference is the helper's own cost
// (ownership check, durable checkpoints, 25 ms polling).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <memory>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include "bench/full_catalog.h"
#include "core/build_info.h"
#include "tests/support/collector_process.h"
#include "update-helper/installer.h"
#include "update-helper/installer_impl.h"
#include "update-helper/platform_installer.h"
#include "updates/installation/process_identity.h"
#include "updates/installation/state_store.h"

namespace {

using namespace orv::updates;
using orv::Result;

// Both benchmarks share one installation, built on the first call to installation() and kept until
// the process exits, so copying, padding and signing stay outside the timed loops. Each loop then
// starts the copied collector's health check against the same profile and the same operation.json.
// The restricted run goes through the platform installer with the loaded Installer's context; the
// baseline does the steps by hand and writes the operation through that Installer's own store. A
// child or helper run that ends in an error is marked with SkipWithError and ends its loop.
constexpr int kPaddingMegabytes = 100;

// Waits with -1 rather than QProcess's default of 30 seconds, so that writing the padding is not
// cut short. A crash or a nonzero exit code aborts the whole benchmark.
void run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(-1);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) std::abort();
}

// WriteOnly replaces the old contents, and the QFile destructor flushes and closes, so a reader
// may open the path as soon as this returns.
void writeJson(const QString& path, const QJsonObject& object) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) std::abort();
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The collector copied into an installation, its profile from a first start padded to 100 MB,
// and an operation in its health phase for this build. This process takes the collector's homes
// and the installation's LOCALAPPDATA, which the health children inherit.
struct Installation {
    // All the paths below lie under this sandbox's root. It is declared first and so destroyed
    // last, after the installer and the platform.
    orv::test::CollectorSandbox sandbox;
    QString root;
    QString program;
    QString profile;
    QString state;
    // Kept as the base record: the baseline copies it in each iteration and adds the child's
    // details to the copy only.
    QJsonObject operation;
    // Must stay declared before installer, which is created with it and is therefore destroyed
    // first.
    PlatformInstaller platform;
    std::unique_ptr<Installer> installer;
};

// The static is filled by whichever benchmark asks first. Its steps build on each other: the first
// start leaves a profile to pad, the build information goes into the record, and the record must
// be on disk before loadInstallerConfig() reads it.
Installation& installation() {
    static const std::unique_ptr<Installation> made = [] {
        auto made = std::make_unique<Installation>();
        // canonicalPath() resolves links but gives an empty string for a directory that does not
        // exist, so it is taken of the sandbox's root and the new directory's name is appended
        // afterwards.
        made->root = QDir(made->sandbox.root()).canonicalPath() + "/install";
        made->program = made->root + "/app/orv-collector";
        made->profile = made->root + "/profile";
        made->state = made->root + "/ORVHarborlamp/update-state";
        for (const QString& directory :
             {made->root + "/app", made->root + "/ORVHarborlamp/updater", made->state}) {
            if (!QDir().mkpath(directory)) std::abort();
        }
        // QFile::copy carries the permissions over, so the copy can be executed.
        if (!QFile::copy(orv::test::collectorProgram(), made->program)) std::abort();
        {
            // The inner scope and the demand for exit code 0 make sure this run is over before
            // sqlite3 writes to the same database.
            orv::test::RunningCollector first(made->sandbox,
                                              {"--headless", "--data-dir", made->profile},
                                              made->sandbox.environment(), made->program);
            if (!first.waitReady(60000) || first.terminate(30000) != 0) std::abort();
        }
        // The recursive query counts x from 1 to the padding size, giving one row per megabyte:
        // 100 rows of 1048576 random bytes are 104857600 bytes of blobs.
        run("sqlite3", {made->profile + "/printers.sqlite",
                        QString("CREATE TABLE bench_padding(data BLOB); WITH RECURSIVE n(x) AS "
                                "(SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < %1) "
                                "INSERT INTO bench_padding SELECT randomblob(1048576) FROM n;")
                            .arg(kPaddingMegabytes)});
        const QProcessEnvironment environment = made->sandbox.environment();
        for (const QString& name : environment.keys()) {
            qputenv(name.toLocal8Bit(), environment.value(name).toLocal8Bit());
        }
        // This is the parent of ORVHarborlamp, which holds both the updater and the update-state
        // directories made above.
        qputenv("LOCALAPPDATA", made->root.toLocal8Bit());

        QProcess info;
        info.start(made->program, {"--runtime-info"});
        info.waitForFinished(-1);
        // Output that does not parse gives a null document, and the chained lookups then end in an
        // empty object. The length test below sees 0 instead of 40 and stops there.
        const QJsonObject build = QJsonDocument::fromJson(info.readAllStandardOutput())
                                      .object()
                                      .value("build")
                                      .toObject();
        if (build.value("sourceCommit").toString().size() != 40) {
            std::fputs("this build has no source commit (configure as scripts/setup.sh does)\n",
                       stderr);
            std::abort();
        }
        // One object serves as the installed build and as the operation's current and target, so
        // the version does not change in this operation. The digest is a repeated letter, not a
        // hash of the program.
        const QJsonObject target{{"version", build.value("version")},
                                 {"sequence", build.value("sequence")},
                                 {"digest", QString(64, 'd')},
                                 {"sourceCommit", build.value("sourceCommit")},
                                 {"storageWriteVersion", 2}};
        const Trust trust =
            orv::bench::signCatalog("https://updates.example.test", 0, QJsonArray{}).trust;
        const QJsonObject record{{"schema", 1},
                                 {"appDirectory", made->root + "/app"},
                                 {"profileDirectory", made->profile},
                                 {"helperDirectory", made->root + "/ORVHarborlamp/updater"},
                                 {"stateDirectory", made->state},
                                 {"launcherRelative", "orv-settings"},
                                 {"coreRelative", "orv-collector"},
                                 {"publisherIdentity", "sha256:" + QString(64, 'a')},
                                 {"trust", trustToJson(trust)},
                                 {"installed", target}};
        const QString recordPath = made->root + "/ORVHarborlamp/updater/installation.json";
        writeJson(recordPath, record);
        // The id op-1 has to match what the baseline passes on the child's command line and in its
        // permission.
        made->operation = {{"id", "op-1"},
                           {"releaseId", "r-1"},
                           {"digest", QString(64, 'd')},
                           {"current", target},
                           {"target", target},
                           {"actor", "local-user"},
                           {"phase", "health-check"},
                           {"backupReference", "op-1"},
                           {"writesResumed", false},
                           {"helperPhase", "before-health"}};
        writeJson(made->state + "/operation.json", made->operation);
        Result<InstallerConfig> config = loadInstallerConfig(recordPath);
        if (!config.ok()) std::abort();
        made->installer = std::make_unique<Installer>(
            Installer::create(std::move(config.value()), made->platform, {}, {}, {}));
        // Runs once, before either benchmark takes context() or store from the same impl().
        made->installer->impl().load();
        return made;
    }();
    return *made;
}

void BM_RestrictedHealth(benchmark::State& state) {
    Installation& made = installation();
    Installer::Impl& impl = made.installer->impl();
    for (auto _ : state) {
        const Result<QJsonObject> result = made.platform.restrictedHealth(impl.context());
        if (!result.ok()) {
            state.SkipWithError(qPrintable(result.error().message));
            break;
        }
    }
}
// The work happens in a child process, whose CPU time is not this thread's, so real time is what
// counts.
BENCHMARK(BM_RestrictedHealth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The least any helper must do with the same child and the same update state.
void BM_DirectHealthChildBaseline(benchmark::State& state) {
    Installation& made = installation();
    StateStore& store = made.installer->impl().store;
    for (auto _ : state) {
        // Each iteration gets a new nonce, and the same one goes to the command line, the
        // operation record and the permission.
        const QString nonce = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QProcess child;
        child.setWorkingDirectory(made.root + "/app");
        child.start(made.program, {"--update-health", "--operation-id", "op-1", "--health-nonce",
                                   nonce, "--data-dir", made.profile});
        if (!child.waitForStarted(5000)) std::abort();
        // Needs a started child, since processId() is 0 before that. The identity is recorded
        // before the permission is written to the child's standard input.
        const Result<ProcessIdentity> identity =
            identifyProcess(static_cast<quint64>(child.processId()));
        if (!identity.ok()) std::abort();
        QJsonObject operation = made.operation;
        operation.insert("healthProcess", processIdentityJson(identity.value()));
        operation.insert("healthNonce", nonce);
        operation.insert("helperPhase", "health-process-recorded");
        if (!store.writeOperation(operation).ok()) std::abort();
        child.write(QJsonDocument(QJsonObject{{"operationId", "op-1"}, {"nonce", nonce}})
                        .toJson(QJsonDocument::Compact));
        // Gives the child an end of input after the single JSON object.
        child.closeWriteChannel();
        if (!child.waitForFinished(30000) || child.exitCode() != 0) {
            state.SkipWithError(child.readAllStandardError().constData());
            break;
        }
        const QJsonObject report = QJsonDocument::fromJson(child.readAllStandardOutput()).object();
        // Comparing with a JSON true also rejects a missing key, which is undefined, and a string
        // such as "true".
        if (report.value("healthy") != QJsonValue(true)) std::abort();
    }
}
BENCHMARK(BM_DirectHealthChildBaseline)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
