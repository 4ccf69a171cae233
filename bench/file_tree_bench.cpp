// The update helper's staging copy beside `cp -a` followed by `sync -f`, and its tree seal beside
// a plain walk that hashes the same files.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "update-helper/file_tree.h"
#include "updates/client/running_sha256.h"

namespace {

using namespace orv::updates;

constexpr int kCopyFiles = 2000;
constexpr qint64 kCopyBytes = qint64{256} << 20;
constexpr int kSealDirectories = 400;
constexpr int kSealFilesPerDirectory = 249;  // with the directories: 100,000 entries

// The temporary directory owns both source trees and every copy made beside them; destroying this
// object deletes them all.
struct Trees {
    QTemporaryDir directory;
    QString root;
    QString copySource;
    QString sealSource;
};

// Fills the file with 8-byte words derived from seed and offset, so contents repeat from run to
// run. The multiplier is odd, so different sums give different words even when the product wraps
// at 64 bits. The bound i + 8 <= size keeps each copy inside the buffer: at 134,217 bytes the last
// word starts at 134,208.
void writeFile(const QString& path, qint64 size, quint64 seed) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i + 8 <= size; i += 8) {
        const quint64 value = (seed + static_cast<quint64>(i)) * 0x9e3779b97f4a7c15u;
        std::memcpy(bytes.data() + i, &value, 8);
    }
    file.write(bytes);
}

// An application tree of 2,000 files (256 MiB in 20 directories) and one of 100,000 entries.
const Trees& trees() {
    // Built once, on the first call, and kept until the program exits. Callers fetch the trees
    // before their timing loop; otherwise the first iteration would include writing them.
    static const std::unique_ptr<Trees> made = [] {
        auto made = std::make_unique<Trees>();
        // The canonical path has its symbolic links resolved, so the paths passed on do not run
        // through a linked temporary directory.
        made->root = QDir(made->directory.path()).canonicalPath();
        made->copySource = made->root + "/copy-source";
        QDir().mkdir(made->copySource);
        for (int i = 0; i < kCopyFiles; ++i) {
            const QString folder = made->copySource + "/d" + QString::number(i % 20);
            QDir().mkpath(folder);
            // Integer division gives 134,217 bytes per file, so the tree holds 268,434,000 bytes,
            // 1,456 less than the kCopyBytes used for the reported rate.
            writeFile(folder + "/f" + QString::number(i), kCopyBytes / kCopyFiles, i);
        }
        made->sealSource = made->root + "/seal-source";
        QDir().mkdir(made->sealSource);
        for (int d = 0; d < kSealDirectories; ++d) {
            const QString folder = made->sealSource + "/d" + QString::number(d);
            QDir().mkdir(folder);
            for (int f = 0; f < kSealFilesPerDirectory; ++f) {
                // The factor 1000 exceeds the files per directory, so no two files share a seed:
                // file 3 of directory 2 gets 2003.
                writeFile(folder + "/f" + QString::number(f), 64, d * 1000 + f);
            }
        }
        return made;
    }();
    return *made;
}

void run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    // -1 waits without a time limit; the default of 30 seconds could cut off a copy on a slow
    // disk.
    process.waitForFinished(-1);
    if (process.exitCode() != 0) std::abort();
}

void BM_StageCopy(benchmark::State& state) {
    const Trees& made = trees();
    const QString destination = made.root + "/staged";
    for (auto _ : state) {
        stageCopy(made.copySource, destination, false);
        state.PauseTiming();
        // Each copy must start without a destination, and deleting the last one is kept off the
        // clock.
        std::filesystem::remove_all(QFile::encodeName(destination).toStdString());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kCopyBytes);
}
BENCHMARK(BM_StageCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CopyAndSyncBaseline(benchmark::State& state) {
    const Trees& made = trees();
    const QString destination = made.root + "/copied";
    for (auto _ : state) {
        run("cp", {"-a", made.copySource, destination});
        // Flushes the file system that holds the copy while the clock runs; without it the
        // baseline could end with data still in the page cache.
        run("sync", {"-f", destination});
        state.PauseTiming();
        // If the directory stayed, the next cp would put its copy inside it, as
        // copied/copy-source, instead of creating it afresh.
        std::filesystem::remove_all(QFile::encodeName(destination).toStdString());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kCopyBytes);
}
// cp and sync are child processes, so this process's CPU time would miss their work; wall time
// includes it.
BENCHMARK(BM_CopyAndSyncBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SealTree(benchmark::State& state) {
    const Trees& made = trees();
    for (auto _ : state) benchmark::DoNotOptimize(sealTree(made.sealSource, false));
}
BENCHMARK(BM_SealTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same files read and hashed with no ownership checks, no sorting and no seal lines.
void hashWalk(const QByteArray& directory, RunningSha256& digest, char* buffer) {
    DIR* folder = ::opendir(directory.constData());
    if (folder == nullptr) std::abort();
    while (const dirent* entry = ::readdir(folder)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..") continue;
        const QByteArray path = directory + '/' + name;
        struct stat status {};
        ::lstat(path.constData(), &status);
        // lstat does not follow symbolic links, so a link to a directory is not descended into and
        // cannot send the recursion round in a circle.
        if (S_ISDIR(status.st_mode)) {
            hashWalk(path, digest, buffer);
            continue;
        }
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        RunningSha256 file;
        // The caller's buffer must hold 65,536 bytes. Recursion can share it because each file is
        // read to its end before the next entry. A 64-byte file takes two reads, the second
        // returning 0.
        for (ssize_t count; (count = ::read(fd, buffer, 65536)) > 0;) {
            file.addData(QByteArrayView(buffer, count));
        }
        ::close(fd);
        // File digests are chained in readdir order, so the result depends on the directory's own
        // order.
        digest.addData(file.hex());
    }
    ::closedir(folder);
}

void BM_HashWalkBaseline(benchmark::State& state) {
    const Trees& made = trees();
    QByteArray buffer(65536, Qt::Uninitialized);
    for (auto _ : state) {
        RunningSha256 digest;
        hashWalk(QFile::encodeName(made.sealSource), digest, buffer.data());
        benchmark::DoNotOptimize(digest.hex());
    }
}
BENCHMARK(BM_HashWalkBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
