// A real collector polling a fleet of 200 printers (the colour printer on 200 loopback addresses,
// served by ORV_BENCH_AGENT_PROCESSES snmpsim processes, eight by default, printer i by agent
// i % count): (1) a lone poll, from printers.refresh of one printer to its printer.changed;
// (2) one whole round, from printers.refresh to the last printer.changed, beside the tick floor
// (two printers at a time, each poll as many 20 ms ticks as the fixture's longest walk has PDUs),
// beside the lone poll's share (x_lone: two lone polls at a time) and, in every repetition, beside
// the agent floor: the collector's own PDUs of one poll, captured once, replayed to every printer
// in the same waves, two printers at once, each wave sent as soon as the last one is answered
// (x_agent_floor, the ratio of the medians), with the collector's CPU per poll; (3) the collector's
// CPU for one printers.list page of 50 beside runtime.info over the same connection. snmpsim takes
// 3 to 4 ms for each answer, so the seven first answers of one printer often miss the first tick
// and a poll then takes three ticks however fast the collector. ORV_BENCH_COLLECTOR names another
// orv-collector program to measure (an earlier build, so both run on one machine in one sitting);
// ORV_BENCH_DUMP names a file that receives the list pages and printers.get of every printer after
// the rounds, for comparing two builds' readings. ORV_BENCH_PRINTERS sets the fleet's size (200 by
// default, a multiple of 50). Start it from the build tree: it runs bench/many-agents.sh itself.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include "core/ipc_client.h"
#include "core/ipc_key.h"
#include "tests/support/collector_process.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using orv::test::waitUntil;

int kPrinters = 200;
constexpr int kPageSize = 50;
constexpr int kTickMs = 20;
constexpr int kRepetitions = 20;
constexpr int kCapacity = 2;

orv::IpcClient* client = nullptr;
qint64 collectorPid = 0;
int longestWalkPdus = 0;
QList<int> agentPorts;

// The datagrams of one captured poll, wave by wave: a wave is what the collector sent before the
// answers to the previous one reached it.
QList<QList<QByteArray>> capturedWaves;

std::optional<orv::Result<QJsonObject>> call(const QString& method, const QJsonObject& params) {
    std::optional<orv::Result<QJsonObject>> answer;
    client->call(method, params, [&](orv::Result<QJsonObject> reply) { answer = reply; });
    waitUntil([&] { return answer.has_value(); }, 35000);
    return answer;
}

// CPU time of every thread of the collector so far, in microseconds.
double collectorCpuMicros() {
    QDir tasks(QStringLiteral("/proc/%1/task").arg(collectorPid));
    double total = 0;
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid + "/schedstat"));
        if (stat.open(QIODevice::ReadOnly)) total += stat.readAll().split(' ').value(0).toDouble();
    }
    return total / 1e3;
}

// GETBULK PDUs of 20 rows that the longest walk of the served printer needs: the walk ends with
// the first answer that reaches past its subtree.
int pdusOfLongestWalk(const QString& fixture) {
    QFile file(fixture);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> lines = file.readAll().split('\n');
    int longest = 1;
    for (const char* subtree :
         {"1.3.6.1.2.1.43.5.1.1.17", "1.3.6.1.2.1.43.11.1.1", "1.3.6.1.2.1.43.10.2.1",
          "1.3.6.1.2.1.25.3.5.1.1", "1.3.6.1.2.1.25.3.5.1.2", "1.3.6.1.2.1.43.18.1.1"}) {
        const QByteArray prefix = QByteArray(subtree) + ".";
        int rows = 0;
        for (const QByteArray& line : lines) rows += line.startsWith(prefix);
        longest = std::max(longest, rows / 20 + 1);
    }
    return longest;
}

// Median time of one poll alone, from printers.refresh of one printer to its printer.changed:
// the agent's answers at the same ticks, with no second printer in flight. A round can at best
// take its share of these for each printer.
double lonePollMs = 0;

void BM_LonePoll(benchmark::State& state) {
    std::vector<double> times;
    int index = 0;
    for (auto _ : state) {
        const QString id = QStringLiteral("p%1").arg(index++ % kPrinters, 4, 10, QChar('0'));
        bool changed = false;
        const auto connection = QObject::connect(
            client, &orv::IpcClient::notification,
            [&](const QString& event, const orv::Json& params) {
                changed =
                    changed || (event == "printer.changed" && params.value("id").toString() == id);
            });
        const auto start = Clock::now();
        const auto queued = call("printers.refresh", {{"id", id}});
        const bool done = queued && queued->ok() && waitUntil([&] { return changed; }, 30000);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        QObject::disconnect(connection);
        if (!done) return state.SkipWithError("poll incomplete");
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1e3);
    }
    std::sort(times.begin(), times.end());
    lonePollMs = times[times.size() / 2];
    state.counters["median_ms"] = lonePollMs;
}

QString printerHost(int i) {
    return QStringLiteral("127.0.%1.%2").arg(4 + i / 250).arg(1 + i % 250);
}

// One socket per lane, connected to the printer it is replaying.
struct Lane {
    int fd = -1;
    int printer = -1;
    int wave = 0;
    int awaited = 0;
};

bool sendWave(Lane& lane) {
    for (const QByteArray& datagram : capturedWaves[lane.wave]) {
        if (send(lane.fd, datagram.constData(), size_t(datagram.size()), 0) < 0) return false;
    }
    lane.awaited = int(capturedWaves[lane.wave].size());
    return true;
}

bool startPrinter(Lane& lane, int printer) {
    if (lane.fd >= 0) close(lane.fd);
    lane.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(quint16(agentPorts[printer % agentPorts.size()]));
    inet_pton(AF_INET, printerHost(printer).toLatin1().constData(), &peer.sin_addr);
    if (lane.fd < 0 || connect(lane.fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        return false;
    }
    lane.printer = printer;
    lane.wave = 0;
    return sendWave(lane);
}

// The agent floor of one round in milliseconds, or a negative value when an answer was lost.
double replayRound() {
    std::vector<Lane> lanes(kCapacity);
    int next = 0;
    const auto start = Clock::now();
    bool ok = true;
    for (Lane& lane : lanes) ok = ok && startPrinter(lane, next++);
    int busy = kCapacity;
    char buffer[65536];
    while (ok && busy > 0) {
        std::vector<pollfd> fds;
        for (const Lane& lane : lanes) {
            fds.push_back({lane.printer >= 0 ? lane.fd : -1, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 5000) <= 0) return -1;
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            Lane& lane = lanes[i];
            if ((fds[i].revents & POLLIN) == 0) continue;
            if (recv(lane.fd, buffer, sizeof buffer, 0) < 0 || --lane.awaited > 0) continue;
            if (++lane.wave < capturedWaves.size()) {
                ok = ok && sendWave(lane);
            } else if (next < kPrinters) {
                ok = ok && startPrinter(lane, next++);
            } else {
                lane.printer = -1;
                --busy;
            }
        }
    }
    for (Lane& lane : lanes) {
        if (lane.fd >= 0) close(lane.fd);
    }
    if (!ok) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_Round(benchmark::State& state) {
    const double floorMs = double(kPrinters) / kCapacity * longestWalkPdus * kTickMs;
    double cpu = 0;
    double wall = 0;
    std::vector<double> rounds;
    std::vector<double> agentFloors;
    for (auto _ : state) {
        std::set<QString> polled;
        const auto connection =
            QObject::connect(client, &orv::IpcClient::notification,
                             [&](const QString& event, const orv::Json& params) {
                                 if (event != "printer.changed") return;
                                 polled.insert(params.value("id").toString());
                             });
        const double cpuBefore = collectorCpuMicros();
        const auto start = Clock::now();
        const auto queued = call("printers.refresh", {});
        const bool done =
            queued && queued->ok() &&
            waitUntil([&] { return polled.size() == std::size_t(kPrinters); }, 300000);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        QObject::disconnect(connection);
        if (!done) return state.SkipWithError("round incomplete");
        state.SetIterationTime(seconds);
        wall += seconds * 1e3;
        cpu += collectorCpuMicros() - cpuBefore;
        rounds.push_back(seconds * 1e3);
        const double agentFloor = replayRound();
        if (agentFloor < 0) return state.SkipWithError("agent floor replay lost an answer");
        agentFloors.push_back(agentFloor);
    }
    const double count = double(state.iterations());
    state.counters["floor_ms"] = floorMs;
    state.counters["x_floor"] = wall / count / floorMs;
    if (lonePollMs > 0) {
        state.counters["x_lone"] = wall / count / (double(kPrinters) / kCapacity * lonePollMs);
    }
    state.counters["cpu_per_poll_ms"] = cpu / count / kPrinters / 1e3;
    state.counters["round_median_ms"] = median(rounds);
    state.counters["agent_floor_median_ms"] = median(agentFloors);
    state.counters["x_agent_floor"] = median(rounds) / median(agentFloors);
    state.counters["waves"] = double(capturedWaves.size());
}

// The collector's CPU for one call of the method, beside its wall time.
void measureCalls(benchmark::State& state, const QString& method,
                  const std::function<QJsonObject(int)>& params) {
    double cpu = 0;
    int index = 0;
    for (auto _ : state) {
        const double before = collectorCpuMicros();
        const auto start = Clock::now();
        const auto reply = call(method, params(index++));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!reply || !reply->ok()) return state.SkipWithError("call failed");
        cpu += collectorCpuMicros() - before;
    }
    state.counters["cpu_us"] = cpu / double(state.iterations());
}

void BM_ListPage(benchmark::State& state) {
    measureCalls(state, "printers.list", [](int index) {
        const int page = index % (kPrinters / kPageSize);
        return QJsonObject{{"cursor", page * kPageSize}, {"limit", kPageSize}};
    });
}

void BM_RuntimeInfo(benchmark::State& state) {
    measureCalls(state, "runtime.info", [](int) { return QJsonObject(); });
}

BENCHMARK(BM_LonePoll)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);
BENCHMARK(BM_Round)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ListPage)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kRepetitions* kPrinters / kPageSize);
BENCHMARK(BM_RuntimeInfo)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kRepetitions* kPrinters / kPageSize);

// The list pages and the full latest snapshot of every printer, one JSON document per line.
bool dump(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    for (int page = 0; page < kPrinters / kPageSize; ++page) {
        const auto list = call("printers.list", {{"cursor", page * kPageSize}, {"limit", 50}});
        if (!list || !list->ok()) return false;
        file.write(QJsonDocument(list->value()).toJson(QJsonDocument::Compact) + "\n");
    }
    for (int i = 0; i < kPrinters; ++i) {
        const auto got =
            call("printers.get", {{"id", QStringLiteral("p%1").arg(i, 4, 10, QChar('0'))}});
        if (!got || !got->ok()) return false;
        file.write(QJsonDocument(got->value()).toJson(QJsonDocument::Compact) + "\n");
    }
    return true;
}

// Stands between the collector and the first agent for one poll of a printer of its own, holding
// the agent's answers until the collector has gone quiet, so that each wave it sends is told apart.
class CaptureProxy : public QObject {
public:
    explicit CaptureProxy(int agentPort) : agentPort_(agentPort) {
        near_.bind(QHostAddress::LocalHost, 0);
        far_.bind(QHostAddress::LocalHost, 0);
        quiet_.setSingleShot(true);
        quiet_.setInterval(150);
        connect(&near_, &QUdpSocket::readyRead, this, [this] { fromCollector(); });
        connect(&far_, &QUdpSocket::readyRead, this, [this] { fromAgent(); });
        connect(&quiet_, &QTimer::timeout, this, [this] { release(); });
    }
    quint16 port() const { return near_.localPort(); }
    void stop() { stopped_ = true; }
    // A poll is over once its answers are out and the collector has sent nothing for a second.
    bool pollOver() const {
        return wave_ > 0 && held_.isEmpty() &&
               Clock::now() - lastActivity_ > std::chrono::seconds(1);
    }

private:
    void fromCollector() {
        while (near_.hasPendingDatagrams()) {
            QHostAddress sender;
            quint16 senderPort = 0;
            QByteArray datagram(int(near_.pendingDatagramSize()), Qt::Uninitialized);
            near_.readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
            collector_ = sender;
            collectorPort_ = senderPort;
            if (!stopped_) {
                if (capturedWaves.size() <= wave_) capturedWaves.append(QList<QByteArray>());
                capturedWaves[wave_].append(datagram);
            }
            far_.writeDatagram(datagram, QHostAddress(printerHost(0)), quint16(agentPort_));
        }
        lastActivity_ = Clock::now();
        quiet_.start();
    }
    void fromAgent() {
        while (far_.hasPendingDatagrams()) {
            QByteArray datagram(int(far_.pendingDatagramSize()), Qt::Uninitialized);
            far_.readDatagram(datagram.data(), datagram.size());
            held_.append(datagram);
        }
        lastActivity_ = Clock::now();
        quiet_.start();
    }
    void release() {
        if (held_.isEmpty()) return;
        ++wave_;
        for (const QByteArray& datagram : std::as_const(held_)) {
            near_.writeDatagram(datagram, collector_, collectorPort_);
        }
        held_.clear();
    }

    int agentPort_;
    QUdpSocket near_;
    QUdpSocket far_;
    QTimer quiet_;
    QList<QByteArray> held_;
    QHostAddress collector_;
    quint16 collectorPort_ = 0;
    int wave_ = 0;
    bool stopped_ = false;
    Clock::time_point lastActivity_ = Clock::now();
};

// The collector's PDUs of one poll of a printer that exists only for the capture.
bool capturePoll() {
    CaptureProxy proxy(agentPorts[0]);
    const auto saved =
        call("printers.save",
             {{"generation", 0},
              {"config", QJsonObject{{"id", "capture"},
                                     {"name", "Capture"},
                                     {"host", "127.0.0.1"},
                                     {"port", proxy.port()},
                                     {"version", "2c"}}},
              {"credentials", QJsonObject{{"version", "2c"}, {"community", "colour"}}}});
    const bool polled = saved && saved->ok() && waitUntil([&] { return proxy.pollOver(); }, 60000);
    proxy.stop();
    const auto removed = call("printers.remove", {{"generation", 0}, {"id", "capture"}});
    if (!polled || !removed || !removed->ok() || capturedWaves.isEmpty()) {
        fprintf(stderr, "capture: saved %d, polled %d, removed %d, %d waves\n",
                saved && saved->ok(), polled, removed && removed->ok(), int(capturedWaves.size()));
        return false;
    }
    for (const QList<QByteArray>& wave : std::as_const(capturedWaves)) {
        fprintf(stderr, "captured wave of %d PDUs\n", int(wave.size()));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    QCoreApplication app(argc, argv);
    bool printersSet = false;
    const int printersAsked = qEnvironmentVariableIntValue("ORV_BENCH_PRINTERS", &printersSet);
    if (printersSet) kPrinters = std::max(kPageSize, printersAsked / kPageSize * kPageSize);
    longestWalkPdus =
        pdusOfLongestWalk(QStringLiteral(ORV_SOURCE_DIR "/tests/fixtures/snmpsim/colour.snmprec"));
    // One snmpsim process answers one request at a time, so a single one serving the whole fleet
    // measures itself; the fleet is spread over several, printer i on agent i % count.
    bool agentsSet = false;
    const int agentsAsked = qEnvironmentVariableIntValue("ORV_BENCH_AGENT_PROCESSES", &agentsSet);
    const int agentCount = agentsSet ? std::max(1, agentsAsked) : 8;
    QTemporaryDir agents;
    const QString script = QStringLiteral(ORV_SOURCE_DIR "/bench/many-agents.sh");
    struct Stop {
        QString script;
        QStringList states;
        ~Stop() {
            for (const QString& state : states) QProcess::execute(script, {"stop", state});
        }
    } stop{script, {}};
    QList<int>& ports = agentPorts;
    for (int slice = 0; slice < agentCount; ++slice) {
        const QString state = agents.path() + QStringLiteral("/state-%1").arg(slice);
        stop.states.append(state);
        if (QProcess::execute(script, {"start", state, QString::number(kPrinters),
                                       QString::number(slice), QString::number(agentCount)}) != 0) {
            return 1;
        }
        QFile env(state + "/env");
        env.open(QIODevice::ReadOnly);
        for (const QByteArray& line : env.readAll().split('\n')) {
            if (line.startsWith("MANY_PORT=")) ports.append(line.mid(10).toInt());
        }
        if (ports.size() != slice + 1) return 1;
    }

    orv::test::CollectorSandbox box;
    const QProcessEnvironment environment = box.environment();
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        qputenv(name, environment.value(name).toUtf8());
    }
    const QString program =
        qEnvironmentVariable("ORV_BENCH_COLLECTOR", orv::test::collectorProgram());
    orv::test::RunningCollector collector(box, {"--headless", "--data-dir", box.dataDirectory()},
                                          environment, program);
    if (!collector.waitReady()) {
        fprintf(stderr, "the collector did not start: %s\n", collector.err().constData());
        return 1;
    }
    collectorPid = collector.processId();
    orv::IpcClient ipc;
    client = &ipc;
    auto key = orv::loadIpcKey(box.dataDirectory(), false);
    if (!key.ok() || !ipc.connectTo(box.dataDirectory(), std::move(key.value())).ok() ||
        !waitUntil([&] { return ipc.isReady(); }, 10000)) {
        fprintf(stderr, "no connection to the collector\n");
        return 1;
    }
    if (!capturePoll()) {
        fprintf(stderr, "the capture poll failed\n");
        return 1;
    }
    for (int i = 0; i < kPrinters; ++i) {
        const QString host = printerHost(i);
        const auto saved =
            call("printers.save",
                 {{"generation", 0},
                  {"config", QJsonObject{{"id", QStringLiteral("p%1").arg(i, 4, 10, QChar('0'))},
                                         {"name", QStringLiteral("Printer %1").arg(i)},
                                         {"host", host},
                                         {"port", ports[i % agentCount]},
                                         {"version", "2c"}}},
                  {"credentials", QJsonObject{{"version", "2c"}, {"community", "colour"}}}});
        if (!saved || !saved->ok()) {
            fprintf(stderr, "printer %d not saved\n", i);
            return 1;
        }
    }
    // Every printer read once before anything is measured.
    const auto reachable = [] {
        int count = 0;
        for (int page = 0; page < kPrinters / kPageSize; ++page) {
            const auto list = call("printers.list", {{"cursor", page * kPageSize}, {"limit", 50}});
            if (!list || !list->ok()) return 0;
            for (const QJsonValue& item : list->value().value("items").toArray()) {
                count += item.toObject().value("snapshot").toObject().value("reachable") == true;
            }
        }
        return count;
    };
    if (!waitUntil([&] { return reachable() == kPrinters; }, 300000)) {
        fprintf(stderr, "the fleet was not read\n");
        return 1;
    }

    // Saving queues a poll of each printer, some twice; a refresh during those polls would only
    // finish their round. Measuring starts once the collector has been quiet for two seconds.
    auto lastChange = Clock::now();
    QObject::connect(&ipc, &orv::IpcClient::notification,
                     [&](const QString&, const orv::Json&) { lastChange = Clock::now(); });
    waitUntil([&] { return Clock::now() - lastChange > std::chrono::seconds(2); }, 300000);
    QObject::disconnect(&ipc, &orv::IpcClient::notification, nullptr, nullptr);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const QString dumpPath = qEnvironmentVariable("ORV_BENCH_DUMP");
    if (!dumpPath.isEmpty() && !dump(dumpPath)) return 1;
    return 0;
}
