// One apply of the update helper, from the collector's hand-over to "completed", of a 100 MiB
// artifact (the real collector, signed, beside a padding library) over a 200 MiB profile, beside
// the same work done by plain tools: `tar -xf` of the archive, `cp -a` of the profile and one
// `sync`. Each iteration runs both, in alternating order, so that the machine's load falls on
// both alike; the counters give the baseline, the ratio and the time to "candidate-active".
//
// BM_HelperApplyArtifactReads runs one more apply with strace attached to this process's main
// thread (the one the installer runs on): the bytes that read calls on the staged artifact
// returned, divided by its size, are the number of full reads.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>

#include "bench/full_catalog.h"
#include "core/build_info.h"
#include "tests/support/collector_process.h"
#include "update-helper/installer.h"
#include "update-helper/platform_installer.h"
#include "updates/installation/installer_config.h"
#include "updates/metadata/operation_rules.h"

namespace {

using namespace orv::updates;
using orv::Result;

// The bit shift gives 1048576 bytes; the size targets below and the MiB counters use this unit.
constexpr qint64 kMiB = 1 << 20;
constexpr qint64 kArtifactBytes = 100 * kMiB;
constexpr qint64 kProfileBytes = 200 * kMiB;
constexpr char kOrigin[] = "https://updates.example.test";

// Waits without a time limit, since a copy or sync of hundreds of MiB may be slow. A nonzero exit
// ends the whole benchmark, because later steps build on the tool's result. Only standard output
// is returned.
QByteArray runTool(const QString& program, const QStringList& arguments,
                   const QString& workingDirectory = {}) {
    QProcess process;
    if (!workingDirectory.isEmpty()) process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    process.waitForFinished(-1);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program),
                     process.readAllStandardError().constData());
        std::abort();
    }
    return process.readAllStandardOutput();
}

// Replaces existing content and leaves the file readable and writable by its owner alone, whatever
// the umask.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
    file.write(bytes);
    file.close();
    if (!file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)) std::abort();
}

void writeJson(const QString& path, const QJsonObject& object) {
    writeFile(path, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The hash reads from the device piece by piece, so the 100 MiB artifact is not held in memory.
// The result is lower-case hex.
QString sha256Of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) std::abort();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

// Sums file lengths, hidden files included; directories add nothing, and a missing root gives 0.
qint64 treeBytes(const QString& root) {
    qint64 total = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) total += QFileInfo(it.next()).size();
    return total;
}

// A path that does not exist is fine, so a reset also works before the first run.
void removeTree(const QString& path) {
    if (QFileInfo::exists(path) && !QDir(path).removeRecursively()) std::abort();
}

// The real collector installed with a padded profile, and its own build, signed and padded to
// 100 MiB, staged as the approved release. This process takes the collector's homes and the
// installation's LOCALAPPDATA, which the health children inherit.
struct Installation {
    orv::test::CollectorSandbox sandbox;
    QString root;
    QString profile;
    QString state;
    QString recordPath;
    QString artifact;
    // The candidate as the catalogue lists it; reset copies its id and digest into each new
    // operation.
    QJsonObject release;
    // The build record that stands for the application in place before the apply.
    QJsonObject installed;
    QJsonObject catalogEnvelope;
    Trust trust;
    // Milliseconds since the epoch; serves as the catalogue's issue time as well as its time of
    // acceptance, so the two agree.
    qint64 acceptedAtMs = 0;

    QString path(const QString& name) const { return root + "/" + name; }

    // Back to the collector's hand-over: the old application, no work trees, a fresh operation.
    void reset() const {
        // The baseline trees must go as well as the work trees: cp -a into an existing
        // baseline-profile would put the copy inside it, as baseline-profile/profile.
        for (const QString& name :
             QDir(root).entryList({"*.hlu-*", "baseline-*"}, QDir::Dirs | QDir::Hidden)) {
            removeTree(path(name));
        }
        // The application has to be gone before the copy, or cp would create app/app-original
        // instead of a new app. The original itself is never run over, so each round starts from
        // the same files.
        removeTree(path("app"));
        runTool("cp", {"-a", path("app-original"), path("app")});
        // The highest sequence is 5, the sequence that signCatalog gives its payload, and the
        // channel is the release's own, so the state describes the catalogue as already accepted.
        writeJson(state + "/state.json",
                  {{"trust", trustToJson(trust)},
                   {"channels",
                    QJsonObject{{"preview", QJsonObject{{"highestSequence", 5},
                                                        {"lastAcceptedTimeMs", acceptedAtMs}}}}}});
        // The operation stands at "quiescing" with an empty process list, so there is no running
        // collector to wait for. Its id must be the "op-1" that applyOnce passes, and its digest
        // comes from the same release object that is stored beside it.
        writeJson(state + "/operation.json",
                  {{"id", "op-1"},
                   {"releaseId", release.value("id")},
                   {"digest", release.value("sha256")},
                   {"requestId", "req-1"},
                   {"current", buildRecord(installed, true)},
                   {"target", buildRecord(release, false)},
                   {"actor", "local-user"},
                   {"phase", "quiescing"},
                   {"backupReference", QJsonValue::Null},
                   {"writesResumed", false},
                   {"release", release},
                   {"catalogEnvelope", catalogEnvelope},
                   {"catalogAcceptedAtMs", acceptedAtMs},
                   {"quiesce", QJsonObject{{"operationId", "op-1"}, {"processes", QJsonArray{}}}}});
        // A refusal of an earlier round carries the same operation id, so it is removed; it does
        // not matter if there is none.
        QFile::remove(state + "/refusal-op-1.json");
    }
};

// Built once, on the first call, and shared by both benchmarks. They call it before their loops,
// so the long preparation is not measured. The steps depend on each other: the collector creates
// the profile before it is padded, the candidate is signed before it is hashed, and the archive is
// finished before the release and catalogue describe it.
const Installation& installation() {
    static const std::unique_ptr<Installation> made = [] {
        auto made = std::make_unique<Installation>();
        // The canonical path has no symbolic links. strace prints resolved paths for descriptors,
        // and the read count compares them with the artifact path built from this root.
        made->root = QDir(made->sandbox.root()).canonicalPath() + "/install";
        made->profile = made->root + "/profile";
        made->state = made->root + "/ORVHarborlamp/update-state";
        made->recordPath = made->root + "/ORVHarborlamp/updater/installation.json";
        made->artifact = made->state + "/staging/artifact.part";
        // Parents are created along the way. The profile is left out, because the collector makes
        // it on its first start.
        for (const QString& directory :
             {made->path("app-original"), made->path("ORVHarborlamp/updater"),
              made->state + "/staging", made->path("src/lib")}) {
            if (!QDir().mkpath(directory)) std::abort();
        }
        const QString program = made->path("app-original/orv-collector");
        // Stripped, as a release ships it.
        if (!QFile::copy(orv::test::collectorProgram(), program)) std::abort();
        // Stripping comes before the candidate is copied and signed, since it changes the bytes of
        // the program.
        runTool("strip", {program});
        {
            // One real start and a clean stop fill the profile with the collector's own files.
            // Exit code 0 is required, and the process has ended before sqlite3 writes to its
            // database.
            orv::test::RunningCollector first(made->sandbox,
                                              {"--headless", "--data-dir", made->profile},
                                              made->sandbox.environment(), program);
            if (!first.waitReady(60000) || first.terminate(30000) != 0) std::abort();
        }
        // The number of 1 MiB rows still needed, rounded down: a profile of 3.5 MiB leaves 196.5
        // MiB, so 196 rows. The blobs are random, so a compressing file system cannot shrink the
        // copy.
        const qint64 padding = (kProfileBytes - treeBytes(made->profile)) / kMiB;
        runTool("sqlite3", {made->profile + "/printers.sqlite",
                            QString("CREATE TABLE bench_padding(data BLOB); WITH RECURSIVE n(x) "
                                    "AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < %1) "
                                    "INSERT INTO bench_padding SELECT randomblob(1048576) FROM n;")
                                .arg(padding)});
        const QProcessEnvironment environment = made->sandbox.environment();
        // Set for the whole process, so that children started from here on inherit it.
        for (const QString& name : environment.keys()) {
            qputenv(name.toLocal8Bit(), environment.value(name).toLocal8Bit());
        }
        // Comes after the loop so that it wins over a value from the sandbox. It names the root
        // under which the ORVHarborlamp directories were made.
        qputenv("LOCALAPPDATA", made->root.toLocal8Bit());

        // Version, commit and sequence are asked of the program itself, so the manifest and the
        // release agree with what the candidate reports about itself.
        const QJsonObject build = QJsonDocument::fromJson(runTool(program, {"--runtime-info"}))
                                      .object()
                                      .value("build")
                                      .toObject();
        // A full commit id is 40 hex digits; a missing value reads as an empty string and stops
        // here.
        if (build.value("sourceCommit").toString().size() != 40) {
            std::fputs("this build has no source commit (configure as scripts/setup.sh does)\n",
                       stderr);
            std::abort();
        }

        // The candidate: the collector signed by a throw-away publisher key, and a library that
        // brings the archive to 100 MiB.
        const QString key = made->path("publisher.pem");
        runTool("openssl", {"genpkey", "-algorithm", "ed25519", "-out", key});
        // The tool's output ends up in two places, the release's publisher policy and the
        // installation record, and must be the same in both; trimming drops the line end.
        const QString pin =
            QString::fromLatin1(runTool(ORV_PUBLISHER_SIGN, {"pin", key}).trimmed());
        const QString candidate = made->path("src/orv-collector");
        if (!QFile::copy(program, candidate)) std::abort();
        // Signed before its size and hash are taken, as both must describe the signed file.
        runTool(ORV_PUBLISHER_SIGN, {"sign", key, candidate});
        {
            QFile library(made->path("src/lib/libpadding.so.1"));
            if (!library.open(QIODevice::WriteOnly)) std::abort();
            QByteArray piece(kMiB, Qt::Uninitialized);
            // 16384 bytes are left for the manifest, the tar headers and the archive's padding.
            // With a candidate of 30 MiB the library gets 104857600 - 31457280 - 16384 = 73383936
            // bytes.
            const qint64 size = kArtifactBytes - QFileInfo(candidate).size() - 16384;
            for (qint64 done = 0; done < size; done += piece.size()) {
                for (qsizetype b = 0; b + 8 <= piece.size(); b += 8) {
                    // Each 8-byte word is its file offset times an odd constant, modulo 2^64.
                    // Different offsets therefore give different words, so the library does not
                    // compress like a run of zeros, yet is the same for the same size.
                    const quint64 value = static_cast<quint64>(done + b) * 0x9e3779b97f4a7c15u;
                    std::memcpy(piece.data() + b, &value, 8);
                }
                // The last piece is cut to size: for 73383936 bytes, 69 full pieces are followed
                // by one of 1032192.
                library.write(piece.constData(), std::min<qint64>(piece.size(), size - done));
            }
        }
        QJsonArray entries;
        // The library was closed at the end of the block above, so its size and hash cover
        // everything written. The names are relative to src, just as tar stores them.
        for (const char* name : {"orv-collector", "lib/libpadding.so.1"}) {
            const QString file = made->path("src/") + name;
            entries.append(QJsonObject{{"path", name},
                                       {"type", "file"},
                                       {"size", QFileInfo(file).size()},
                                       {"sha256", sha256Of(file)}});
        }
        writeJson(made->path("src/update-manifest.json"),
                  {{"build", QJsonObject{{"version", build.value("version")},
                                         {"sourceCommit", build.value("sourceCommit")},
                                         {"target", orv::build_info::target}}},
                   {"entries", entries}});
        // Run inside src so that the member names are relative, with the manifest as the first
        // member. Numeric owner 0 keeps the local user out of the archive.
        runTool("tar",
                {"--format=ustar", "--owner=0", "--group=0", "--numeric-owner", "-cf",
                 made->artifact, "update-manifest.json", "orv-collector", "lib"},
                made->path("src"));
        removeTree(made->path("src"));
        if (!QFile::setPermissions(made->artifact, QFile::ReadOwner | QFile::WriteOwner)) {
            std::abort();
        }

        // The bench release supplies the target and compatibility fields; what describes this
        // artifact is replaced. Digest and size are read from the finished archive, so nothing may
        // change it after this.
        QJsonObject release = orv::bench::benchRelease(1);
        release.insert("id", "r-1");
        release.insert("channel", "preview");
        release.insert("version", build.value("version"));
        release.insert("sequence", build.value("sequence"));
        release.insert("sourceCommit", build.value("sourceCommit"));
        release.insert("sha256", sha256Of(made->artifact));
        release.insert("size", QFileInfo(made->artifact).size());
        release.insert("publisherPolicy", QJsonObject{{"mode", "qualified"}, {"identity", pin}});
        made->release = release;
        // One second in the past, so the issue time is not ahead of the clock; the catalogue then
        // stays valid for 24 hours from that moment.
        made->acceptedAtMs = QDateTime::currentMSecsSinceEpoch() - 1000;
        // The trust and the envelope must come from the same call, because the signing key exists
        // only there.
        const orv::bench::FullCatalog catalog =
            orv::bench::signCatalog(kOrigin, made->acceptedAtMs, QJsonArray{release});
        made->trust = catalog.trust;
        made->catalogEnvelope = QJsonDocument::fromJson(catalog.envelope).object();
        // The application in place is the same program, but its record gives version 0.0.1 and
        // sequence 0. The digest and commit are filler of the proper length, 64 and 40 hex
        // characters.
        made->installed = {{"product", "collector"},
                           {"target", orv::build_info::target},
                           {"architecture", orv::build_info::architecture},
                           {"version", "0.0.1"},
                           {"sequence", 0},
                           {"digest", QString(64, 'c')},
                           {"sourceCommit", QString(40, 'e')},
                           {"runtimeMajor", 6},
                           {"storageVersion", 2},
                           {"ipcVersion", 1},
                           {"osVersion", "6.1.0"},
                           {"agentVersion", "1.0.0"}};
        writeJson(made->recordPath, {{"schema", 1},
                                     {"appDirectory", made->path("app")},
                                     {"profileDirectory", made->profile},
                                     {"helperDirectory", made->path("ORVHarborlamp/updater")},
                                     {"stateDirectory", made->state},
                                     {"launcherRelative", "orv-settings"},
                                     {"coreRelative", "orv-collector"},
                                     {"publisherIdentity", pin},
                                     {"trust", trustToJson(made->trust)},
                                     {"installed", made->installed}});
        return made;
    }();
    return *made;
}

struct ApplyRun {
    qint64 totalNs = 0;
    // Measured from the same start as totalNs; -1 means that the phase was not reported.
    qint64 candidateActiveNs = -1;
};

// One apply as the helper's entry makes it: a fresh platform installer whose hand-over locks
// are let go at the end.
ApplyRun applyOnce(const Installation& made) {
    // Loading the configuration and creating the installer come before the timer starts, so only
    // the apply is timed. The timer, the run and the platform are declared before the installer,
    // whose callback refers to the first two, and so outlive it.
    Result<InstallerConfig> config = loadInstallerConfig(made.recordPath);
    if (!config.ok()) std::abort();
    ApplyRun run;
    QElapsedTimer timer;
    PlatformInstaller platform;
    Installer installer = Installer::create(std::move(config.value()), platform,
                                            [&](const QString& phase) {
                                                if (phase == "candidate-active")
                                                    run.candidateActiveNs = timer.nsecsElapsed();
                                            },
                                            {}, {});
    timer.start();
    const Result<QJsonObject> outcome = installer.apply("op-1");
    run.totalNs = timer.nsecsElapsed();
    // Let go after the time is taken and before the outcome is judged, so the next iteration can
    // start afresh.
    platform.releaseHandoverLocks();
    // An apply that returns without error but ends in another phase also aborts; its time would
    // not be that of a completed update.
    if (!outcome.ok() || outcome.value().value("phase") != "completed") {
        std::fprintf(stderr, "apply: %s\n",
                     outcome.ok() ? QJsonDocument(outcome.value()).toJson().constData()
                                  : qPrintable(outcome.error().code));
        std::abort();
    }
    return run;
}

// What the apply does to the disk at least: unpack the archive, copy the profile, flush.
qint64 baselineOnce(const Installation& made) {
    // Needs a reset since the last baseline, as both trees must be new. Creating the directory is
    // not timed.
    const QString unpacked = made.path("baseline-app");
    if (!QDir().mkpath(unpacked)) std::abort();
    QElapsedTimer timer;
    timer.start();
    runTool("tar", {"-xf", made.artifact, "-C", unpacked});
    runTool("cp", {"-a", made.profile, made.path("baseline-profile")});
    // The copies may still be in the page cache, so the flush belongs to the measured time.
    runTool("sync", {});
    return timer.nsecsElapsed();
}

void BM_HelperApply(benchmark::State& state) {
    const Installation& made = installation();
    qint64 applyNs = 0;
    qint64 baselineNs = 0;
    qint64 candidateActiveNs = 0;
    qint64 runs = 0;
    for (auto _ : state) {
        made.reset();
        // Runs 0, 2 and 4 apply first, runs 1, 3 and 5 take the baseline first.
        const bool baselineFirst = runs % 2 == 1;
        if (baselineFirst) baselineNs += baselineOnce(made);
        const ApplyRun applied = applyOnce(made);
        if (!baselineFirst) baselineNs += baselineOnce(made);
        applyNs += applied.totalNs;
        candidateActiveNs += applied.candidateActiveNs;
        ++runs;
        // Manual time counts the apply alone, in seconds; the reset and the baseline stay out of
        // it.
        state.SetIterationTime(static_cast<double>(applied.totalNs) / 1e9);
    }
    // Removes the last round's trees and leaves the hand-over state behind for whatever runs next.
    made.reset();
    state.counters["baselineMs"] = static_cast<double>(baselineNs) / 1e6 / runs;
    state.counters["candidateActiveMs"] = static_cast<double>(candidateActiveNs) / 1e6 / runs;
    // A ratio of the sums, not a mean of ratios: 36 s of applies against 24 s of baselines gives
    // 1.5.
    state.counters["ratio"] = static_cast<double>(applyNs) / static_cast<double>(baselineNs);
    state.counters["artifactMiB"] = static_cast<double>(QFileInfo(made.artifact).size()) / kMiB;
    state.counters["profileMiB"] = static_cast<double>(treeBytes(made.profile)) / kMiB;
}
// The fixed, even number of iterations gives each order three turns.
BENCHMARK(BM_HelperApply)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

void BM_HelperApplyArtifactReads(benchmark::State& state) {
    const Installation& made = installation();
    const QString trace = made.path("apply.strace");
    for (auto _ : state) {
        made.reset();
        // Only the main thread, without its children: every read of the artifact is made there,
        // and the health child's own reads stay out of the count.
        QProcess strace;
        strace.setProcessChannelMode(QProcess::MergedChannels);
        // With -y each descriptor is printed with its path, which ties a read to the artifact; -s
        // 0 keeps the data read out of the trace. There is no -f, so other threads and children
        // are not followed.
        strace.start("strace", {"-y", "-s", "0", "-e",
                                "trace=openat,read,pread64,readv,preadv,preadv2,mmap,sendfile,"
                                "copy_file_range,splice",
                                "-o", trace, "-p", QString::number(::getpid())});
        QByteArray said;
        // strace reports the attachment on standard error, merged into this channel. The apply
        // must wait for it, or its first reads would be missing from the trace.
        while (!said.contains("attached")) {
            if (!strace.waitForReadyRead(10000)) {
                state.SkipWithError("strace could not attach to this process");
                return;
            }
            said += strace.readAll();
        }
        applyOnce(made);
        // On the termination signal strace detaches and this process goes on. The wait lets it
        // finish the trace file before that is parsed.
        strace.terminate();
        strace.waitForFinished(10000);
    }
    QFile file(trace);
    if (!file.open(QIODevice::ReadOnly)) std::abort();
    const QString marker = "<" + made.artifact + ">";
    // Captures the call, its arguments and its result: pread64(7</x/artifact.part>, ""..., 65536,
    // 0) = 65536 gives pread64, the text in the brackets and 65536. Lines of another form, such as
    // signal notes, do not match and are skipped.
    static const QRegularExpression call(R"(^(\w+)\((.*)\)\s+=\s+(-?\d+))");
    qint64 bytes = 0;
    int opens = 0;
    int others = 0;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        const QRegularExpressionMatch match = call.match(line);
        if (!match.hasMatch()) continue;
        const QString name = match.captured(1);
        // An openat names the file as a quoted argument, not as a descriptor, so it is matched by
        // the quoted path. Failed opens return -1 and are not counted.
        if (name == "openat") {
            if (match.captured(2).contains("\"" + made.artifact + "\"") &&
                match.captured(3).toLongLong() >= 0) {
                ++opens;
            }
            continue;
        }
        if (!match.captured(2).contains(marker)) continue;
        if (name.startsWith("read") || name.startsWith("pread")) {
            // A failed read returns -1 and adds nothing. The result is counted, not the size asked
            // for, so short reads are counted correctly.
            bytes += std::max<qint64>(match.captured(3).toLongLong(), 0);
        } else {
            // Calls such as mmap or sendfile can reach the content without a read call. Their
            // bytes are not in the sum, so a count above 0 means that artifactFullReads may be too
            // low.
            ++others;
        }
    }
    made.reset();
    // 209715200 bytes read from an artifact of 104857600 give 2.0, that is two full passes.
    state.counters["artifactFullReads"] =
        static_cast<double>(bytes) / static_cast<double>(QFileInfo(made.artifact).size());
    state.counters["artifactOpens"] = opens;
    state.counters["otherArtifactCalls"] = others;
}
// One iteration is enough, and strace overwrites the trace on each start, so only the last apply
// could be counted.
BENCHMARK(BM_HelperApplyArtifactReads)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
