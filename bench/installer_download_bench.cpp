// A 256 MiB installer from the local installer download server (HTTPS, a per-run CA this process
// alone trusts) downloaded, verified and committed by orv::InstallerDownload, beside curl fetching
// the same URL to /dev/null. bytes_per_second is the throughput; peak_rss_kib is this process's
// peak resident size during the download (it must not grow with the installer) and curl's own
// peak for the baseline.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "bench/local_test_ca.h"
#include "bench/peak_memory.h"
#include "settings-ui/installer_download.h"
#include "tests/support/installer_server.h"
#include "tests/support/peer_env.h"
#include "tests/support/wait.h"

namespace {

using orv::test::waitUntil;

// The shift gives 268,435,456 bytes, a whole number of 1 MiB pieces, so the writing loop stops at
// exactly this size after 256 rounds. The feed announces the same figure and the throughput is
// computed from it, so all three stay in step.
constexpr qint64 kInstallerSize = qint64(256) << 20;
const QString kFeedPath = QStringLiteral("/collector/latest.json");
const QString kInstallerPath = QStringLiteral("/collector/9.8.7/Harborlamp-Setup-9.8.7.run");

// Both are filled in by main once the routes exist and before any benchmark runs. The server
// pointer refers to a local of main, so it is valid only while the benchmarks run.
orv::test::InstallerServer* server = nullptr;
QString folder;

// The installer file of seeded pseudo-random bytes, and its SHA-256.
QString writeInstaller(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The fixed seed gives the same bytes, and so the same digest, on every run.
    QRandomGenerator generator(11);
    QByteArray piece(1 << 20, '\0');
    for (qint64 written = 0; written < kInstallerSize; written += piece.size()) {
        // fillRange counts 32-bit words, not bytes: 1,048,576 / 4 = 262,144 words fill one piece
        // completely.
        generator.fillRange(reinterpret_cast<quint32*>(piece.data()), piece.size() / 4);
        hash.addData(piece);
        file.write(piece);
    }
    return QString::fromLatin1(hash.result().toHex());
}

void BM_InstallerDownload(benchmark::State& state) {
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration starts without the file that the one before it committed.
        QFile::remove(folder + "/Harborlamp-Setup-9.8.7.run");
        // A new manager carries no open connection over from the previous iteration. It is
        // declared before the model so that it outlives the model holding its pointer.
        QNetworkAccessManager network;
        orv::InstallerDownload model(&network, server->url(kFeedPath), folder, 60000);
        model.checkLatest();
        // The feed is fetched while the clock is paused; only the installer's own transfer is to
        // be measured.
        if (!waitUntil([&] { return model.state() == "available"; }, 30000)) {
            state.SkipWithError("no feed");
            return;
        }
        // Resetting here, after the feed check, keeps earlier allocations from setting the
        // recorded peak.
        orv::bench::resetPeakMemory();
        state.ResumeTiming();
        model.download();
        // The wait ends on leaving "downloading", whatever comes next, so a failure is reported at
        // once instead of running into the five-minute limit. Only "ready" counts as success.
        if (!waitUntil([&] { return model.state() != "downloading"; }, 300000) ||
            model.state() != "ready") {
            state.SkipWithError(model.errorText().toStdString().c_str());
            return;
        }
        state.PauseTiming();
        peak = std::max(peak, orv::bench::peakMemoryKiB());
        // The next iteration opens with PauseTiming, which needs a running timer.
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kInstallerSize);
    state.counters["peak_rss_kib"] = peak;
}

void BM_CurlToNull(benchmark::State& state) {
    const QString ca = orv::test::peerValue("test-ca", "TEST_CA_CERT");
    for (auto _ : state) {
        QProcess curl;
        // --fail turns an HTTP error status into a non-zero exit code; without it a short error
        // page would count as a full download.
        curl.start("curl", {"--silent", "--fail", "--cacert", ca, "--output", "/dev/null",
                            server->url(kInstallerPath).toString()});
        if (!curl.waitForFinished(300000) || curl.exitCode() != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    // This covers children already waited for and gives the largest one's peak, not a sum. Linux
    // reports it in KiB, so it needs no conversion.
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    state.SetBytesProcessed(state.iterations() * kInstallerSize);
    state.counters["peak_rss_kib"] = double(children.ru_maxrss);
}

// Wall time is used because much of the work is waiting, and for curl it happens in another
// process.
BENCHMARK(BM_InstallerDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlToNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // Set before any file is made, so a file requested as 0666 ends up as 0600.
    umask(077);
    QCoreApplication app(argc, argv);
    orv::bench::LocalTestCa ca;
    if (!ca.trusted()) return 1;
    // Declared before the peer, so the directory with the served file is removed only after the
    // peer is gone.
    QTemporaryDir scratch;
    const QString served = scratch.filePath("served");
    const QString sha = writeInstaller(served);
    orv::test::InstallerServer peer;
    if (!peer.error().isEmpty()) return 1;
    peer.route(kInstallerPath, {{"file", served}});
    // The digest and size describe the very file routed above, which the download is verified
    // against.
    peer.route(kFeedPath, {{"json", QJsonObject{{"version", "9.8.7"},
                                                {"fileName", "Harborlamp-Setup-9.8.7.run"},
                                                {"sha256", sha},
                                                {"platform", "linux-x64"},
                                                {"size", kInstallerSize}}}});
    server = &peer;
    folder = scratch.filePath("Downloads/Harborlamp");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server = nullptr;
    return 0;
}
