// The update helper's apply-time release verification over a 1 GiB staged artifact, beside
// hashing the same file with RunningSha256 in the same 64 KiB pieces: the verification reads the
// artifact in full on every call, so hashing it is the least it can cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "bench/full_catalog.h"
#include "core/build_info.h"
#include "update-helper/installer.h"
#include "update-helper/installer_impl.h"
#include "update-helper/platform_installer.h"
#include "updates/client/running_sha256.h"
#include "updates/metadata/operation_rules.h"

namespace {

using namespace orv::updates;

constexpr qint64 kArtifactBytes = qint64{1} << 30;
// One pass over the artifact takes 16,384 full reads of this size.
constexpr qint64 kPiece = 65536;
// A fixed clock, handed to the installer below. The catalog is dated kNow - 1000, one second
// earlier, so the outcome does not depend on when the benchmark runs.
constexpr qint64 kNow = 1'800'000'000'000;
constexpr char kOrigin[] = "https://updates.example.test";

// Serves twice: it computes the digest that goes into the release during setup, and it is the
// timed baseline. Any I/O failure aborts, since a partial digest would spoil both uses.
QByteArray hashFileBaseline(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    RunningSha256 digest;
    // The buffer may start uninitialized because only the bytes that read() reports are hashed.
    QByteArray buffer(kPiece, Qt::Uninitialized);
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), kPiece);
        if (count < 0) std::abort();
        if (count == 0) break;
        // A read may return fewer bytes than asked for, so the count is passed on, not kPiece.
        // Only a count of zero ends the loop.
        digest.addData(QByteArrayView(buffer.constData(), count));
    }
    ::close(fd);
    return digest.hex();
}

void writeJson(const QString& path, const QJsonObject& object) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) std::abort();
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// An installation whose handed-over operation verifies, with its Installer loaded.
struct Installation {
    // Members are destroyed in reverse order: the installer goes first, then the platform it was
    // created with, and the directory holding its files is removed last.
    QTemporaryDir directory;
    QString root;
    QString artifact;
    PlatformInstaller platform;
    std::unique_ptr<Installer> installer;
};

// Built on the first call and shared by both benchmarks, so the 1 GiB artifact is written once.
// Each benchmark calls this before its loop, which keeps the setup out of the timing.
const Installation& installation() {
    static const std::unique_ptr<Installation> made = [] {
        auto made = std::make_unique<Installation>();
        // Resolves symbolic links in the temporary path, so every path derived from root is
        // canonical.
        made->root = QDir(made->directory.path()).canonicalPath();
        for (const char* name :
             {"app", "profile", "updater", "update-state", "update-state/staging"}) {
            // mkdir creates no parents, so "update-state" has to come before
            // "update-state/staging" in the list. Mode 0700 keeps the directories to their owner.
            if (::mkdir(QFile::encodeName(made->root + "/" + name).constData(), 0700) != 0) {
                std::abort();
            }
        }
        made->artifact = made->root + "/update-state/staging/artifact.part";
        {
            // The inner scope closes and flushes the file before it is hashed through a separate
            // descriptor further down.
            QFile file(made->artifact);
            if (!file.open(QIODevice::WriteOnly)) std::abort();
            QByteArray piece(1 << 20, Qt::Uninitialized);
            for (qint64 done = 0; done < kArtifactBytes; done += piece.size()) {
                // Eight-byte steps cover the 1 MiB piece exactly, 131,072 words, so none of the
                // uninitialized buffer reaches the file.
                for (qsizetype b = 0; b + 8 <= piece.size(); b += 8) {
                    // Uses the offset in the whole file, not in the piece, so pieces differ from
                    // one another. The multiplier is odd, so distinct offsets give distinct words
                    // modulo 2^64, and the content is the same on every run.
                    const quint64 value = static_cast<quint64>(done + b) * 0x9e3779b97f4a7c15u;
                    std::memcpy(piece.data() + b, &value, 8);
                }
                file.write(piece);
            }
        }
        QJsonObject release = orv::bench::benchRelease(1);
        // Digest and size must be set before the release goes into the catalog: the array takes
        // the object as it is then, and later changes would not reach the signed copy.
        release.insert("sha256", QString::fromLatin1(hashFileBaseline(made->artifact)));
        release.insert("size", kArtifactBytes);
        const orv::bench::FullCatalog catalog =
            orv::bench::signCatalog(kOrigin, kNow - 1000, QJsonArray{release});
        // The installed build takes its target from the release, so the two agree, and the digest
        // and commit are filled to the 64 and 40 hex digits of SHA-256 and SHA-1.
        const QJsonObject installed{{"product", "collector"},
                                    {"target", release.value("target")},
                                    {"architecture", orv::build_info::architecture},
                                    {"version", "1.0.0"},
                                    {"sequence", 1},
                                    {"digest", QString(64, 'c')},
                                    {"sourceCommit", QString(40, 'e')},
                                    {"runtimeMajor", 6},
                                    {"storageVersion", 2},
                                    {"ipcVersion", 1},
                                    {"osVersion", "6.1.0"}};
        // Must be on disk before load() is called. It carries the same trust as the config below,
        // and its last accepted time equals the catalog's date.
        writeJson(made->root + "/update-state/state.json",
                  {{"trust", trustToJson(catalog.trust)},
                   {"channels",
                    QJsonObject{{"stable", QJsonObject{{"highestSequence", 5},
                                                       {"lastAcceptedTimeMs", kNow - 1000}}}}}});
        InstallerConfig config;
        config.appDirectory = made->root + "/app";
        config.profileDirectory = made->root + "/profile";
        config.helperDirectory = made->root + "/updater";
        config.stateDirectory = made->root + "/update-state";
        config.launcherRelative = "orv-settings";
        config.coreRelative = "orv-collector";
        // Taken from the release itself, so the configured publisher and the release's policy
        // cannot drift apart.
        config.publisherIdentity =
            release.value("publisherPolicy").toObject().value("identity").toString();
        config.channel = "stable";
        config.trust = catalog.trust;
        config.installed = installed;
        // The clock callback returns kNow on every call, so repeated verifications see the same
        // time.
        made->installer = std::make_unique<Installer>(
            Installer::create(config, made->platform, {}, [] { return kNow; }, {}));
        Installer::Impl& impl = made->installer->impl();
        impl.load();
        // Assigned after load(), so it replaces whatever loading left there. The id, digest and
        // target come from the same release object that is embedded whole, and the envelope is the
        // one signed over it; changing one alone would break their agreement.
        impl.operation = {{"id", "op-1"},
                          {"releaseId", release.value("id")},
                          {"digest", release.value("sha256")},
                          {"current", buildRecord(installed, true)},
                          {"target", buildRecord(release, false)},
                          {"actor", "local-user"},
                          {"phase", "quiescing"},
                          {"backupReference", QJsonValue::Null},
                          {"writesResumed", false},
                          {"release", release},
                          {"catalogEnvelope", QJsonDocument::fromJson(catalog.envelope).object()},
                          {"catalogAcceptedAtMs", kNow - 1000}};
        impl.verifyRelease();  // aborts the run through the uncaught error if it does not pass
        return made;
    }();
    return *made;
}

void BM_VerifyRelease(benchmark::State& state) {
    const Installation& made = installation();
    // Every iteration verifies the same operation, so the setup has to leave it in a state that
    // passes repeatedly.
    for (auto _ : state) made.installer->impl().verifyRelease();
    state.SetBytesProcessed(state.iterations() * kArtifactBytes);
}
// Five fixed iterations process 5 GiB. Wall time also counts the time spent waiting for reads,
// which CPU time would miss.
BENCHMARK(BM_VerifyRelease)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_RunningSha256Baseline(benchmark::State& state) {
    const Installation& made = installation();
    // DoNotOptimize keeps the otherwise unused digest from being discarded.
    for (auto _ : state) benchmark::DoNotOptimize(hashFileBaseline(made.artifact));
    state.SetBytesProcessed(state.iterations() * kArtifactBytes);
}
BENCHMARK(BM_RunningSha256Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
