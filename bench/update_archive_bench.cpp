// Extracting a release archive beside `tar -xf` of the same archive followed by `sync -f`, and
// verifying the extracted tree beside `sha256sum -c` of the same files.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "update-helper/update_archive.h"

namespace {

using namespace orv::updates;

constexpr int kFiles = 5000;
constexpr qint64 kTotalBytes = qint64{300} << 20;
constexpr int kDirectories = 50;

// The manifest is written with this object, and the extractions and verifications are given the
// same one, so the build they ask for matches the archive.
const QJsonObject kBuild{
    {"version", "1.0.0"}, {"sourceCommit", QString(40, 'a')}, {"target", "linux-x64"}};

// The root, archive, tree and checksums all lie in the temporary directory, so they last only as
// long as this object, which release() keeps until the process exits.
struct Release {
    QTemporaryDir directory;
    QString root;
    QString archive;
    QString tree;       // extracted once, for the verification runs
    QString checksums;  // the same files for sha256sum -c, relative to the tree
};

// Waits without a time limit. A crash or a non-zero exit code aborts the whole program, so such a
// run never yields a timing.
void run(const QString& program, const QStringList& arguments, const QString& from = {}) {
    QProcess process;
    if (!from.isEmpty()) process.setWorkingDirectory(from);
    process.start(program, arguments);
    process.waitForFinished(-1);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) std::abort();
}

void removeTree(const QString& path) {
    std::filesystem::remove_all(QFile::encodeName(path).toStdString());
}

// 5,000 files of 300 MiB in 50 directories, archived by GNU tar after their manifest.
const Release& release() {
    // Built on the first call and shared by later ones. The benchmarks fetch it before their
    // timing loop, so this setup is not measured.
    static const std::unique_ptr<Release> made = [] {
        auto made = std::make_unique<Release>();
        made->root = QDir(made->directory.path()).canonicalPath();
        const QString source = made->root + "/source";
        QDir().mkdir(source);
        QJsonArray entries;
        QByteArray sums;
        QStringList members{"update-manifest.json"};
        // Integer division gives 62,914 bytes per file. The one buffer is refilled for each file.
        QByteArray content(kTotalBytes / kFiles, Qt::Uninitialized);
        for (int i = 0; i < kFiles; ++i) {
            const QString folder = "d" + QString::number(i % kDirectories);
            // The first 50 values of i create each folder before its first file: i = 49 makes d49,
            // and i = 50 goes back to d0. Only the folders are passed to tar, which adds their
            // files by recursion.
            if (i < kDirectories) {
                QDir().mkdir(source + "/" + folder);
                members.append(folder);
            }
            for (qsizetype b = 0; b + 8 <= content.size(); b += 8) {
                // With the file number in the upper half and the offset in the lower, each input
                // is distinct. Multiplying by an odd constant modulo 2^64 keeps them distinct, so
                // no word written here repeats within or across files.
                const quint64 value = (static_cast<quint64>(i) << 32 | b) * 0x9e3779b97f4a7c15u;
                std::memcpy(content.data() + b, &value, 8);
            }
            const QString name = folder + "/f" + QString::number(i);
            QFile file(source + "/" + name);
            file.open(QIODevice::WriteOnly);
            file.write(content);
            const QByteArray digest =
                QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
            entries.append(QJsonObject{{"path", name},
                                       {"type", "file"},
                                       {"size", content.size()},
                                       {"sha256", QString::fromLatin1(digest)}});
            // The names are relative, so sha256sum must run with the tree as its working
            // directory.
            sums += digest + "  " + QFile::encodeName(name) + "\n";
        }
        QFile manifest(source + "/update-manifest.json");
        manifest.open(QIODevice::WriteOnly);
        manifest.write(QJsonDocument(QJsonObject{{"build", kBuild}, {"entries", entries}})
                           .toJson(QJsonDocument::Compact));
        // Closing flushes the buffered manifest before tar reads it.
        manifest.close();
        made->archive = made->root + "/release.tar";
        // Running in the source folder keeps the member names relative, and the owner and group
        // are recorded as 0 whoever runs the benchmark.
        run("tar",
            QStringList{"--format=ustar", "--owner=0", "--group=0", "--numeric-owner", "-cf",
                        made->archive} +
                members,
            source);
        removeTree(source);
        made->checksums = made->root + "/checksums";
        QFile list(made->checksums);
        list.open(QIODevice::WriteOnly);
        list.write(sums);
        list.close();
        made->tree = made->root + "/tree";
        if (!extractUpdateArchive(made->archive, made->tree, kBuild).ok()) std::abort();
        return made;
    }();
    return *made;
}

void BM_ExtractUpdateArchive(benchmark::State& state) {
    const Release& made = release();
    const QString destination = made.root + "/extracted";
    for (auto _ : state) {
        if (!extractUpdateArchive(made.archive, destination, kBuild).ok()) std::abort();
        state.PauseTiming();
        // Each extraction starts with no destination directory, and the deletion stays out of the
        // measured time.
        removeTree(destination);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kTotalBytes);
}
BENCHMARK(BM_ExtractUpdateArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TarExtractAndSyncBaseline(benchmark::State& state) {
    const Release& made = release();
    const QString destination = made.root + "/untarred";
    for (auto _ : state) {
        // tar -C needs an existing directory, so creating it is part of the timed work.
        QDir().mkdir(destination);
        run("tar", {"-xf", made.archive, "-C", destination});
        // Flushes the file system that holds the destination, so the time covers writing the data
        // out and not just filling the page cache.
        run("sync", {"-f", destination});
        state.PauseTiming();
        removeTree(destination);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kTotalBytes);
}
// The work happens in child processes, whose CPU time is not this thread's, so wall-clock time is
// what counts.
BENCHMARK(BM_TarExtractAndSyncBaseline)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_VerifyUpdateArchive(benchmark::State& state) {
    const Release& made = release();
    for (auto _ : state) {
        if (!verifyUpdateArchive(made.archive, made.tree, kBuild).ok()) std::abort();
    }
    state.SetBytesProcessed(state.iterations() * kTotalBytes);
}
BENCHMARK(BM_VerifyUpdateArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Sha256sumCheckBaseline(benchmark::State& state) {
    const Release& made = release();
    // --quiet drops the OK line for each file. A mismatch still gives a non-zero exit code, on
    // which run() aborts.
    for (auto _ : state) run("sha256sum", {"-c", "--quiet", made.checksums}, made.tree);
    state.SetBytesProcessed(state.iterations() * kTotalBytes);
}
BENCHMARK(BM_Sha256sumCheckBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
