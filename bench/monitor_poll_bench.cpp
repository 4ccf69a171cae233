// The collector's own CPU per poll over a 200-printer round: launch, SNMP session work and
// decoding on the worker, then storing, alerts and the forwarding journal on the main thread.
// Polls run one at a time (the monitor under memory pressure), so the process CPU between two
// recorded snapshots is one poll's; the agent is another process and waiting costs nothing.
// Beside it, the same round with the adapter answering at once with a snapshot the agent gave:
// the monitor and the store alone. Starts its own snmpsim agent through the test peer script;
// run from the build tree, so the databases sit on a real disk.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "monitoring/monitor.h"
#include "monitoring/snmp/snmp_client.h"
#include "storage/repository.h"

namespace {

constexpr int kPrinters = 200;

const QJsonObject kRegistration{{"identity", QJsonObject{{"version", 1},
                                                         {"serverId", "server-1"},
                                                         {"customerId", "customer-1"},
                                                         {"collectorId", "collector-1"},
                                                         {"keyId", "key-1"}}},
                                {"queueId", "queue-1"},
                                {"serverPrinterId", "cloud-printer-9"}};

struct Agent {
    QString host;
    int port = 0;
};
Agent agent;
QString agentState;
QJsonObject agentSnapshot;  // one raw snapshot as the real client delivered it

bool runPeer(const QString& action) {
    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(QStringLiteral(ORV_SOURCE_DIR "/tests/peers/snmpsim.sh"), {action, agentState});
    return peer.waitForFinished(60000) && peer.exitCode() == 0;
}

bool startAgent() {
    if (!runPeer("start")) return false;
    QFile env(agentState + "/env");
    if (!env.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : env.readAll().split('\n')) {
        const QString text = QString::fromUtf8(line);
        if (text.startsWith("SNMPSIM_HOST=")) agent.host = text.section('=', 1);
        if (text.startsWith("SNMPSIM_PORT=")) agent.port = text.section('=', 1).toInt();
    }
    return agent.port > 0;
}

double cpuMicros(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

struct Samples {
    std::vector<double> process;  // every thread of the collector
    std::vector<double> main;     // the monitor's own thread: pump, store, alerts, journal
};

// 200 printers on the agent with their credentials, in a scratch directory of their own.
struct Fleet {
    QTemporaryDir dir{QDir::currentPath() + "/monitor-bench-XXXXXX"};
    orv::Repository repository{dir.filePath("printers.sqlite")};
    orv::CredentialStore credentials{
        dir.filePath("credentials"),
        orv::makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("key/key"))};

    bool fill() {
        const QByteArray secret =
            QJsonDocument(QJsonObject{{"version", "2c"}, {"community", "public"}}).toJson();
        for (int i = 0; i < kPrinters; ++i) {
            const QString id = QString("p%1").arg(i, 3, 10, QChar('0'));
            const QJsonObject config{{"id", id},
                                     {"name", "Printer " + id},
                                     {"host", agent.host},
                                     {"port", agent.port},
                                     {"version", "2c"}};
            if (!repository.savePrinter(config, {}).ok()) return false;
            if (!credentials.write(id, orv::SecureBytes(secret)).ok()) return false;
        }
        return true;
    }
};

// One round, one poll at a time; the CPU spent from one recorded snapshot to the next.
Samples pollRound(Fleet& fleet, orv::PollingAdapter& adapter) {
    orv::Monitor monitor(fleet.repository, fleet.credentials, adapter,
                         [](const QString&) { return true; });
    monitor.setForwardingProvider([](const QString&) { return kRegistration; });
    monitor.setPressure(true);
    Samples samples;
    QEventLoop loop;
    double lastProcess = cpuMicros(CLOCK_PROCESS_CPUTIME_ID);
    double lastMain = cpuMicros(CLOCK_THREAD_CPUTIME_ID);
    QObject::connect(&monitor, &orv::Monitor::snapshotRecorded, [&](const QJsonObject&) {
        const double process = cpuMicros(CLOCK_PROCESS_CPUTIME_ID);
        const double main = cpuMicros(CLOCK_THREAD_CPUTIME_ID);
        samples.process.push_back(process - lastProcess);
        samples.main.push_back(main - lastMain);
        lastProcess = process;
        lastMain = main;
        if (samples.process.size() == kPrinters) loop.quit();
    });
    QTimer::singleShot(300000, &loop, &QEventLoop::quit);
    monitor.start();
    loop.exec();
    monitor.stop();
    return samples;
}

// Median and 99th percentile of one series, sorted in place.
std::pair<double, double> spread(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[(samples.size() * 99) / 100 - 1]};
}

void report(benchmark::State& state, Samples samples) {
    if (samples.process.size() != kPrinters) {
        state.SkipWithError("round incomplete");
        return;
    }
    double total = 0;
    for (double sample : samples.process) total += sample;
    state.SetIterationTime(total / 1e6);
    const auto [median, p99] = spread(samples.process);
    const auto [mainMedian, mainP99] = spread(samples.main);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    state.counters["main_median_us"] = mainMedian;
    state.counters["main_p99_us"] = mainP99;
}

// Records the first raw snapshot the real client hands back.
class Capturing final : public orv::PollingAdapter {
public:
    explicit Capturing(orv::PollingAdapter& inner) : inner_(inner) {}
    void request(const QJsonObject& config, const QJsonObject& credentials,
                 std::function<void(orv::Result<QJsonObject>)> completion) override {
        inner_.request(config, credentials,
                       [completion = std::move(completion)](orv::Result<QJsonObject> result) {
                           if (result.ok() && agentSnapshot.isEmpty()) {
                               agentSnapshot = result.value();
                           }
                           completion(std::move(result));
                       });
    }
    void cancel(const QString& id) override { inner_.cancel(id); }
    void setCapacity(int n) override { inner_.setCapacity(n); }

private:
    orv::PollingAdapter& inner_;
};

// Answers on the next event-loop turn with the agent's snapshot, renamed for the printer.
class Canned final : public orv::PollingAdapter {
public:
    void request(const QJsonObject& config, const QJsonObject&,
                 std::function<void(orv::Result<QJsonObject>)> completion) override {
        QJsonObject snapshot = agentSnapshot;
        snapshot.insert("printerId", config.value("id"));
        QTimer::singleShot(
            0, [completion = std::move(completion), snapshot] { completion(snapshot); });
    }
    void cancel(const QString&) override {}
    void setCapacity(int) override {}
};

void BM_PollAgainstAgent(benchmark::State& state) {
    for (auto _ : state) {
        Fleet fleet;
        if (!fleet.fill()) {
            state.SkipWithError("fleet not stored");
            return;
        }
        orv::SnmpClient client;
        Capturing capturing(client);
        report(state, pollRound(fleet, capturing));
    }
}

void BM_PollWithoutSnmp(benchmark::State& state) {
    if (agentSnapshot.isEmpty()) {
        state.SkipWithError("no snapshot from the agent yet");
        return;
    }
    for (auto _ : state) {
        Fleet fleet;
        if (!fleet.fill()) {
            state.SkipWithError("fleet not stored");
            return;
        }
        Canned canned;
        report(state, pollRound(fleet, canned));
    }
}

BENCHMARK(BM_PollAgainstAgent)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollWithoutSnmp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    QCoreApplication app(argc, argv);
    QTemporaryDir state(QDir::currentPath() + "/monitor-bench-agent-XXXXXX");
    agentState = state.filePath("snmpsim");
    if (!startAgent()) {
        runPeer("stop");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    runPeer("stop");
    return 0;
}
