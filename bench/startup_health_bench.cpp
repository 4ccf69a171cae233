// The update health run of orv-collector over a printers.sqlite of 100 MB and of 1 GB, beside
// `sqlite3 <file> 'PRAGMA quick_check'` on the same file, and the start to the ready line with an
// installation record beside the same start without one. The files stay in the page cache between
// runs (warm). Needs a build configured with its source commit, as scripts/setup.sh does.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QUuid>

#include <map>
#include <memory>

#include "tests/support/collector_process.h"
#include "tests/support/wait.h"
#include "updates/installation/process_identity.h"

namespace {

using orv::test::CollectorSandbox;

// A key of no one: the record's trust must only be well-formed.
constexpr char kTrustKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAtXjuvb3/hVGXCbqjo2A3RRzdcSDTaNFRdb1pBJUGzXE=\n"
    "-----END PUBLIC KEY-----\n";

// The file is closed, and so flushed, when `file` goes out of scope. The JSON is therefore
// complete on disk when this returns, which matters to a process that is started or told to go on
// right afterwards.
void writeJson(const QString& path, const QJsonObject& object) {
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Runs the sqlite3 command-line program and returns what it printed. The wait has no limit (-1),
// because filling or checking 1 GB can outlast QProcess's default of 30 seconds. Trimming drops
// the final newline, so quickCheck can compare with a bare "ok"; a program that did not start
// gives an empty result.
QByteArray sqlite(const QString& database, const QString& sql) {
    QProcess process;
    process.start("sqlite3", {database, sql});
    process.waitForFinished(-1);
    return process.readAllStandardOutput().trimmed();
}

// An installation of the collector whose printers database holds about `megabytes` of snapshots.
class Installation {
public:
    // The steps depend on each other: the directories come before the copy, the copy before the
    // first start, and that start before the rows. The record comes last, because it includes what
    // the copied program says of its own build.
    explicit Installation(int megabytes) {
        root_ = sandbox_.root();
        updater_ = root_ + "/share/ORVHarborlamp/updater";
        state_ = root_ + "/share/ORVHarborlamp/update-state";
        for (const QString& directory : {root_ + "/app", updater_, state_})
            QDir().mkpath(directory);
        program_ = root_ + "/app/orv-collector";
        QFile::copy(orv::test::collectorProgram(), program_);
        // This start is not a measurement. The INSERTs below create no tables, so they rely on the
        // collector having made its schema, and startToReady has already stopped the process when
        // they run.
        ready_ = startToReady() >= 0;
        const QString printers = data() + "/printers.sqlite";
        // Rows of about 850 bytes each, as a busy fleet's snapshot history leaves them.
        const qint64 rows = qint64(megabytes) * 1024 * 1024 / 1000;
        // The recursive query counts from 1 to the row number, 104857 for 100 MB. hex() turns 400
        // random bytes into 800 characters, and the nine-digit counter in the fraction of the
        // second keeps each observedAt distinct and in ascending order.
        sqlite(printers, QString("INSERT INTO printers VALUES('bench','{}',NULL);"
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                                 "WHERE i<%1) INSERT INTO snapshots(printerId,observedAt,data) "
                                 "SELECT 'bench',printf('2026-01-01T00:00:00.%09dZ',i),"
                                 "hex(randomblob(400)) FROM n;")
                             .arg(rows));
        bytes_ = QFileInfo(printers).size();
        const orv::test::ProgramRun info =
            sandbox_.run(program_, {"--runtime-info"}, {}, sandbox_.environment());
        identity_ = QJsonDocument::fromJson(info.out).object().value("build").toObject();
        // The installed entry is the program's own build identity without two fields and with a
        // made-up digest. healthRun puts the same 64 letters into its target, so record and
        // operation agree.
        QJsonObject installed = identity_;
        installed.remove("osVersion");
        installed.remove("ipcVersion");
        installed.insert("digest", QString(64, 'd'));
        record_ = {
            {"schema", 1},
            {"appDirectory", root_ + "/app"},
            {"profileDirectory", data()},
            {"helperDirectory", updater_},
            {"stateDirectory", state_},
            {"launcherRelative", "orv-settings"},
            {"coreRelative", "orv-collector"},
            {"publisherIdentity", "sha256:" + QString(64, 'a')},
            {"trust", QJsonObject{{"origin", "https://updates.example.test"},
                                  {"generation", 1},
                                  {"keys", QJsonArray{QJsonObject{{"id", "k1"},
                                                                  {"publicKeyPem", kTrustKey}}}}}},
            {"installed", installed}};
    }

    QString data() const { return root_ + "/data"; }
    qint64 bytes() const { return bytes_; }
    // A full Git commit id in hexadecimal has 40 characters. A build that reports none yields an
    // empty string here, and measured then skips with an error in place of timing it.
    bool usable() const {
        return ready_ && identity_.value("sourceCommit").toString().size() == 40;
    }

    // Both branches end by removing operation.json, so no operation left by a health run reaches
    // the next start. The method is const because it changes only files, not the object.
    void setRecord(bool present) const {
        if (present) {
            writeJson(updater_ + "/installation.json", record_);
        } else {
            QFile::remove(updater_ + "/installation.json");
        }
        QFile::remove(state_ + "/operation.json");
    }

    // Seconds from the start to the ready line (the stop is not counted); -1 when it never came.
    double startToReady() const {
        // The clock starts before the collector object exists, so creating the process counts as
        // part of the start.
        QElapsedTimer elapsed;
        elapsed.start();
        orv::test::RunningCollector collector(sandbox_, {"--headless", "--data-dir", data()},
                                              sandbox_.environment(), program_);
        const bool ready = collector.waitReady(120000);
        const double seconds = static_cast<double>(elapsed.nsecsElapsed()) / 1e9;
        // terminate() stands first in the condition so that the collector is stopped even when it
        // never became ready. An exit code other than 0 also turns the result into -1.
        return collector.terminate() == 0 && ready ? seconds : -1;
    }

    // Seconds of one health run as the update helper drives it; -1 when it was not healthy.
    double healthRun() const {
        setRecord(true);
        // The same fresh nonce goes to the child by three ways: its command line, operation.json
        // and its standard input.
        const QString nonce = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QElapsedTimer elapsed;
        elapsed.start();
        QProcess child;
        child.setProcessEnvironment(sandbox_.environment());
        child.start(program_, {"--update-health", "--operation-id", "op1", "--health-nonce", nonce,
                               "--data-dir", data()});
        // The process id exists only once the child runs, and operation.json must name that very
        // process. This is why the file is written after the start and not before it.
        child.waitForStarted(5000);
        const auto identity = orv::updates::identifyProcess(quint64(child.processId()));
        // One object serves as both current and target, so the operation describes an update from
        // a build to itself.
        const QJsonObject target{{"version", identity_.value("version")},
                                 {"sequence", identity_.value("sequence")},
                                 {"digest", QString(64, 'd')},
                                 {"sourceCommit", identity_.value("sourceCommit")},
                                 {"storageWriteVersion", 2}};
        writeJson(
            state_ + "/operation.json",
            {{"id", "op1"},
             {"phase", "health-check"},
             {"current", target},
             {"target", target},
             {"healthNonce", nonce},
             {"helperPhase", "health-process-recorded"},
             {"healthProcess", identity.ok() ? orv::updates::processIdentityJson(identity.value())
                                             : QJsonObject()}});
        // Sent only after operation.json is complete, so a child that has read this message finds
        // the file in place. Closing the channel afterwards gives it the end of its input.
        child.write(QJsonDocument(QJsonObject{{"operationId", "op1"}, {"nonce", nonce}})
                        .toJson(QJsonDocument::Compact));
        child.closeWriteChannel();
        child.waitForFinished(600000);
        const double seconds = static_cast<double>(elapsed.nsecsElapsed()) / 1e9;
        // Both signs are needed, exit code 0 and a JSON true. Output that is not JSON gives an
        // undefined value, which does not equal true.
        const bool healthy =
            child.exitCode() == 0 &&
            QJsonDocument::fromJson(child.readAllStandardOutput()).object().value("healthy") ==
                QJsonValue(true);
        setRecord(false);
        return healthy ? seconds : -1;
    }

    // The time includes starting the sqlite3 process, just as healthRun includes starting the
    // collector, so the two stay comparable.
    double quickCheck() const {
        QElapsedTimer elapsed;
        elapsed.start();
        const bool ok = sqlite(data() + "/printers.sqlite", "PRAGMA quick_check") == "ok";
        return ok ? static_cast<double>(elapsed.nsecsElapsed()) / 1e9 : -1;
    }

private:
    // Declared first and so destroyed last: the paths and the program below all lie under its
    // root.
    CollectorSandbox sandbox_;
    QString root_;
    QString updater_;
    QString state_;
    QString program_;
    QJsonObject identity_;
    QJsonObject record_;
    qint64 bytes_ = 0;
    bool ready_ = false;
};

// Builds each size on first use and keeps it until the process ends. The four benchmarks of one
// size thus share a single database, which is filled only once.
const Installation& installation(int megabytes) {
    static std::map<int, std::unique_ptr<Installation>> made;
    auto& slot = made[megabytes];
    if (!slot) slot = std::make_unique<Installation>(megabytes);
    return *slot;
}

template <typename Measure>
void measured(benchmark::State& state, Measure measure) {
    const Installation& made = installation(static_cast<int>(state.range(0)));
    if (!made.usable()) {
        state.SkipWithError("no installation (configure with ORV_SOURCE_COMMIT)");
        return;
    }
    // The result is dropped; a failure that persists shows up in the loop below.
    measure(made);  // warms the page cache
    for (auto _ : state) {
        const double seconds = measure(made);
        if (seconds < 0) {
            state.SkipWithError("run failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["databaseMB"] = static_cast<double>(made.bytes()) / (1024.0 * 1024.0);
}

void BM_HealthRun(benchmark::State& state) {
    measured(state, [](const Installation& made) { return made.healthRun(); });
}
void BM_SqliteQuickCheck(benchmark::State& state) {
    measured(state, [](const Installation& made) { return made.quickCheck(); });
}
void BM_StartToReadyWithRecord(benchmark::State& state) {
    measured(state, [](const Installation& made) {
        // Writing and removing the record stay outside the interval that startToReady times.
        made.setRecord(true);
        const double seconds = made.startToReady();
        made.setRecord(false);
        return seconds;
    });
}
void BM_StartToReadyWithoutRecord(benchmark::State& state) {
    measured(state, [](const Installation& made) {
        made.setRecord(false);
        return made.startToReady();
    });
}

// The arguments are megabytes. Manual time makes SetIterationTime's value the one reported;
// otherwise the record's writing and the collector's stop would count too. The number of
// iterations is fixed because the library would otherwise choose it by repeating these long runs.
void sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
}
BENCHMARK(BM_HealthRun)->Apply(sizes);
BENCHMARK(BM_SqliteQuickCheck)->Apply(sizes);
BENCHMARK(BM_StartToReadyWithRecord)->Apply(sizes);
BENCHMARK(BM_StartToReadyWithoutRecord)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
    // Set before any file is made, and inherited by the child processes: what they create is open
    // to the owner alone.
    umask(077);
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
