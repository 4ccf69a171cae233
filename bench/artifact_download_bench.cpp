// A 256 MiB artifact downloaded by the update client (streaming SHA-256, the reservation shrunk
// per piece, a status signal per piece) from the local HTTPS update server, beside a plain
// QNetworkAccessManager GET of the same URL into a file followed by OpenSSL's SHA-256 of that
// file. bytes_per_second is the throughput; operationWrites counts operation.json replacements
// per download.
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>

#include <openssl/evp.h>

#include "bench/artifact_peer.h"
#include "bench/full_catalog.h"
#include "core/build_info.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/update_server.h"
#include "updates/client/client.h"
#include "updates/client/https_transport.h"

namespace {

using namespace orv::updates;

// 256 shifted left by 20 is 268,435,456 bytes. The same figure sizes the served file, checks the
// length of the plain download and feeds the throughput, so the three stay in step.
constexpr qint64 kArtifactSize = qint64(256) << 20;

// Borrowed from the ArtifactPeer on main's stack, so it is valid only while main runs the
// benchmarks. Null means the set-up failed, and both benchmarks then skip.
orv::test::UpdateServer* server = nullptr;
orv::test::UpdateServer::Artifact artifact;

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

// Counts files put in place under one name (renamed or linked there), as atomic saves do.
class RenameCounter {
public:
    // Non-blocking, so that count() can drain the queue and return; a blocking descriptor would
    // hang there once no event is left.
    RenameCounter(const QString& directory, QByteArray name)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
        // The watch is on the directory because a rename puts a new inode under the name, which a
        // watch on the old file would not follow. Changes made before this point are not counted.
        inotify_add_watch(fd_, QFile::encodeName(directory).constData(), IN_MOVED_TO | IN_CREATE);
    }
    ~RenameCounter() { ::close(fd_); }
    // Adds the events queued since the last call to a running total, so a second call returns the
    // sum and not just the news.
    int count() {
        // Events are read in place through a cast pointer, hence the alignment of inotify_event.
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // The kernel pads names with NUL bytes; comparing against a C string stops at the
                // first one, so the padding does not matter. Events without a name have len 0 and
                // carry nothing to compare.
                if (event->len > 0 && name_ == event->name) ++count_;
                // Records vary in length: a 16-byte header with len 16 moves the cursor on by 32
                // bytes.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return count_;
    }

private:
    int fd_;
    QByteArray name_;
    int count_ = 0;
};

void ClientDownload(benchmark::State& state) {
    if (!server) return state.SkipWithError("the update server is not running");
    // The offered release carries the hash and size of the file really served, so that the
    // finished download can match what was signed.
    QJsonObject release = orv::bench::benchRelease(1);  // 1.1.0 over the installed 1.0.0
    release.insert("sha256", artifact.sha256);
    release.insert("size", artifact.size);
    const orv::bench::FullCatalog catalog = orv::bench::signCatalog(
        server->origin().toString(), QDateTime::currentMSecsSinceEpoch() - 1000, {release});
    server->script("/api/updates/v1/transitions?after=1",
                   {{"status", 200}, {"body", R"({"transitions":[]})"}});
    server->script("/api/updates/v1/catalog/stable",
                   {{"status", 200}, {"body", QString::fromLatin1(catalog.envelope)}});
    double writes = 0;
    double signalled = 0;
    int requestNumber = 0;
    for (auto _ : state) {
        // Everything up to ResumeTiming, the new client and its check included, stays off the
        // clock. The fresh directory keeps one iteration's download from being found by the next.
        state.PauseTiming();
        QTemporaryDir directory;
        const QString stateDirectory = directory.filePath("update-state");
        HttpsTransport transport;
        Config config;
        config.trust = catalog.trust;
        config.stateDirectory = stateDirectory;
        config.installed = installedBuild();
        Client client(std::move(config), transport);
        bool ok = false;
        {
            // The check answers through a callback, so a local loop waits for it. A quit() before
            // exec() would be lost, so this relies on the answer arriving from the event loop.
            QEventLoop loop;
            client.check([&](orv::Result<QJsonObject> result) {
                ok = result.ok();
                loop.quit();
            });
            loop.exec();
        }
        if (!ok) return state.SkipWithError("the check failed");
        // Created after the check and before the approval, so writes made by the check are not
        // attributed to the download.
        RenameCounter renames(stateDirectory, "operation.json");
        state.ResumeTiming();

        // The collector coalesces status changes; here a timer looks at the phase now and then.
        QEventLoop loop;
        QTimer poll;
        // Polling costs a status() call per tick instead of one per signal. The end is noticed up
        // to about 20 ms late, which is part of the measured time.
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            const QString phase =
                client.status().value("operation").toObject().value("phase").toString();
            if (phase == "ready" || phase == "failed") loop.quit();
        });
        QObject::connect(&client, &Client::statusChanged, [&] { ++signalled; });
        poll.start(20);
        client.approve(release.value("id").toString(), artifact.sha256,
                       QString("bench-%1").arg(++requestNumber),
                       [&](orv::Result<QJsonObject> result) { ok = result.ok(); });
        // ok is still true from the check, so the wait is skipped only when approve has already
        // reported a refusal on return; no download would then end the loop.
        if (ok) loop.exec();

        state.PauseTiming();
        const bool ready =
            client.status().value("operation").toObject().value("phase") == QJsonValue("ready");
        writes += renames.count();
        state.ResumeTiming();
        if (!ok || !ready) return state.SkipWithError("the download failed");
    }
    state.SetBytesProcessed(state.iterations() * kArtifactSize);
    // An average per download: 12 replacements over 4 iterations are reported as 3.
    state.counters["operationWrites"] = writes / static_cast<double>(state.iterations());
    state.counters["statusSignals"] = signalled / static_cast<double>(state.iterations());
}

// Works in two passes, network to disk and then disk to hash, where the client hashes while it
// receives.
void PlainGetToFileAndHash(benchmark::State& state) {
    if (!server) return state.SkipWithError("the update server is not running");
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    QTemporaryDir directory;
    for (auto _ : state) {
        // A new manager per iteration has no open connection to reuse, so each download pays for
        // its own connection and TLS handshake.
        QNetworkAccessManager network;
        QNetworkRequest request(server->url(artifact.path));
        request.setSslConfiguration(tls);
        QFile file(directory.filePath("artifact"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return state.SkipWithError("no file");
        }
        QNetworkReply* reply = network.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QIODevice::readyRead, [&] { file.write(reply->readAll()); });
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        // Takes whatever is still buffered in the reply after the last readyRead; without it the
        // file could end short.
        file.write(reply->readAll());
        const bool ok = reply->error() == QNetworkReply::NoError;
        delete reply;
        file.close();

        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(),
                                                                       &EVP_MD_CTX_free);
        EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
        file.open(QIODevice::ReadOnly);
        // Reads 1 MiB at a time, 256 blocks for the full artifact; an empty block marks the end.
        for (QByteArray block; !(block = file.read(1 << 20)).isEmpty();) {
            EVP_DigestUpdate(digest.get(), block.constData(), static_cast<size_t>(block.size()));
        }
        unsigned char hash[32];
        unsigned int length = 0;
        EVP_DigestFinal_ex(digest.get(), hash, &length);
        const QByteArray hex = QByteArray(reinterpret_cast<char*>(hash), 32).toHex();
        // A transfer error, a short file or a wrong hash skips the benchmark, so that no
        // throughput is reported for an incomplete download.
        if (!ok || file.size() != kArtifactSize || hex != artifact.sha256.toLatin1()) {
            return state.SkipWithError("request failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * kArtifactSize);
}

// Wall-clock time, since much of a download is waiting that CPU time would leave out. Four
// iterations move 1 GiB.
BENCHMARK(ClientDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(PlainGetToFileAndHash)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    QCoreApplication app(argc, argv);
    // Declared after the application object, so the server is destroyed while the application
    // still exists.
    orv::bench::ArtifactPeer peer(kArtifactSize);
    server = peer.server();
    artifact = peer.artifact();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server = nullptr;
    return 0;
}
