// One poll of the HP printer through the SNMP client beside Net-SNMP's snmpbulkwalk of the same
// subtrees (-Cr20, the client's repetitions), for SNMPv2c against snmpsim and for SNMPv3 through
// snmpd. Both go through a counting UDP relay, so the PDUs sent are measured the same way. First,
// the time the library's own SNMPv3 engine probe blocks, which the client avoids.
// Starts its own peers with the test peer scripts; run it from the build tree as root or not.
// ORV_BENCH_DUMP names a file that receives, one per line, the snapshot of one poll of every
// printer the snmpsim peer serves (and of the SNMPv3 agent), for comparing two builds' readings.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "monitoring/snmp/snmp_client.h"
#include "monitoring/snmp/snmp_runtime.h"

namespace {

// Each poll benchmark takes an Agent, puts a CountingRelay in front of it and gives the relay's
// port to the client or the tool, so both are counted from outside in the same way. The agents'
// ports and keys come from env files that the peer scripts write, so main() must start the peers
// before any benchmark runs. A port that cannot be read becomes 0 and makes the benchmark skip
// itself. After the benchmarks main() writes the optional dump, while the agents still run, and
// then stops them.
const char* const kSubtrees[] = {
    "1.3.6.1.2.1.1.1",       "1.3.6.1.2.1.43.5.1.1.17", "1.3.6.1.2.1.43.11.1.1",
    "1.3.6.1.2.1.43.10.2.1", "1.3.6.1.2.1.25.3.5.1.1",  "1.3.6.1.2.1.25.3.5.1.2",
    "1.3.6.1.2.1.43.18.1.1",
};

// The directory is created on the first call, shared by all callers and removed when the process
// exits.
QString peersDir() {
    static QTemporaryDir dir;
    return dir.path();
}

// A missing file or key gives an empty string, which toInt() turns into port 0, the sign of a peer
// that is not running.
QString peerValue(const QString& peer, const QString& key) {
    QFile file(peersDir() + "/" + peer + "/env");
    if (!file.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray& line : file.readAll().split('\n')) {
        // The equals sign belongs to the match, so a longer key with the same beginning is passed
        // over. SNMPSIM_PORT has 12 characters, so its value starts at index 13.
        if (line.startsWith(key.toUtf8() + "=")) return QString::fromUtf8(line.mid(key.size() + 1));
    }
    return {};
}

bool runPeer(const QString& script, const QString& action, const QString& name) {
    QProcess process;
    // The script's error output appears on this process's own, so the reason for a failed start
    // can be read there.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(ORV_SOURCE_DIR "/tests/peers/") + script,
                  {action, peersDir() + "/" + name});
    // Not starting, running past 60 seconds and a nonzero exit code all count as failure.
    return process.waitForFinished(60000) && process.exitCode() == 0;
}

// Forwards datagrams between one client at a time and an agent, counting the client's PDUs.
class CountingRelay {
public:
    // The client talks to front_, and back_ talks to the agent and receives its replies. The
    // thread starts last, once the sockets and the agent's address that it uses are set.
    explicit CountingRelay(int agentPort) {
        front_ = bound();
        back_ = bound();
        agent_ = address(agentPort);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        // The kernel chose the port when the socket was bound, so it has to be asked for.
        getsockname(front_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~CountingRelay() {
        stop_ = true;
        // The thread sees stop_ after at most one poll timeout of 50 ms. The sockets are closed
        // only after the join, so the thread never works on a closed descriptor.
        thread_.join();
        close(front_);
        close(back_);
    }
    int port() const { return port_; }
    long pdus() const { return pdus_; }

private:
    static sockaddr_in address(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        return address;
    }
    static int bound() {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Port 0 asks for any free port, on the loopback address only.
        sockaddr_in any = address(0);
        bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
        return fd;
    }
    void run() {
        // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut.
        char buffer[65536];
        // The sender of the latest request, to whom replies are sent. It is overwritten by each
        // request, so every new snmpbulkwalk process, with a port of its own, gets its answers;
        // two clients at once would mix them up.
        sockaddr_in client{};
        pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
        while (!stop_) {
            // A timeout and an error both lead back to the test of stop_.
            if (::poll(fds, 2, 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                socklen_t length = sizeof client;
                const ssize_t size = recvfrom(front_, buffer, sizeof buffer, 0,
                                              reinterpret_cast<sockaddr*>(&client), &length);
                if (size > 0) {
                    // Counts every datagram from the client, so a retransmission counts again.
                    ++pdus_;
                    sendto(back_, buffer, static_cast<size_t>(size), 0,
                           reinterpret_cast<sockaddr*>(&agent_), sizeof agent_);
                }
            }
            if (fds[1].revents & POLLIN) {
                const ssize_t size = recv(back_, buffer, sizeof buffer, 0);
                if (size > 0) {
                    sendto(front_, buffer, static_cast<size_t>(size), 0,
                           reinterpret_cast<sockaddr*>(&client), sizeof client);
                }
            }
        }
    }

    int front_ = -1;
    int back_ = -1;
    int port_ = 0;
    sockaddr_in agent_{};
    // Atomic, like pdus_, because the benchmark's thread and the relay's thread both use them.
    std::atomic<bool> stop_{false};
    std::atomic<long> pdus_{0};
    std::thread thread_;
};

// CPU time of the client's worker thread, found by its name.
double workerCpuMs() {
    // Holds one directory per thread of this process, named by its thread id.
    QDir tasks("/proc/self/task");
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + "/comm"));
        // The kernel keeps at most 15 characters of a thread's name, and this name has exactly 15;
        // a longer one would be cut and never match. The file ends in a newline, hence trimmed().
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "orv-snmp-worker") {
            continue;
        }
        // The kernel's per-thread CPU clock id, as pthread_getcpuclockid builds it.
        const clockid_t clock = static_cast<clockid_t>((~tid.toInt() << 3) | 6);
        timespec used{};
        if (clock_gettime(clock, &used) != 0) return 0;
        return used.tv_sec * 1000.0 + used.tv_nsec / 1e6;
    }
    // Without such a thread the time counts as 0.
    return 0;
}

// Describes one agent twice over: credentials for the client and toolArguments for snmpbulkwalk.
// The two must name the same account and security settings, or the benchmarks no longer compare
// like with like.
struct Agent {
    QString host;
    int port = 0;
    QString version;
    QJsonObject credentials;
    QStringList toolArguments;
};

Agent v2cAgent() {
    return {"127.0.0.1",
            peerValue("snmpsim", "SNMPSIM_PORT").toInt(),
            "2c",
            QJsonObject{{"version", "2c"}, {"community", "public"}},
            {"-v2c", "-c", "public"}};
}

Agent v3Agent() {
    const QString user = peerValue("snmpd", "SNMPD_PRIV_USER");
    const QString auth = peerValue("snmpd", "SNMPD_AUTH_KEY");
    const QString priv = peerValue("snmpd", "SNMPD_PRIV_KEY");
    // The protocols are spelled differently in the two forms: sha256 and aes for the client,
    // SHA-256 and AES for the tool. A change to one needs the same change in the other.
    return {"127.0.0.1",
            peerValue("snmpd", "SNMPD_PORT").toInt(),
            "3",
            QJsonObject{{"version", "3"},
                        {"username", user},
                        {"securityLevel", "authPriv"},
                        {"authProtocol", "sha256"},
                        {"authKey", auth},
                        {"privProtocol", "aes"},
                        {"privKey", priv}},
            {"-v3", "-u", user, "-l", "authPriv", "-a", "SHA-256", "-A", auth, "-x", "AES", "-X",
             priv}};
}

void pollOnce(benchmark::State& state, const Agent& agent) {
    if (agent.port == 0) return state.SkipWithError("peer not running");
    // Declared before the client, so it goes on relaying until the client has been destroyed.
    CountingRelay relay(agent.port);
    orv::SnmpClient client;
    const QJsonObject config{{"id", "bench"},
                             {"name", "Bench printer"},
                             {"host", agent.host},
                             {"port", relay.port()},
                             {"version", agent.version}};
    // Read after the client is constructed, so that only the difference made from here on is
    // reported.
    const double cpuBefore = workerCpuMs();
    for (auto _ : state) {
        QEventLoop loop;
        bool reachable = false;
        client.request(config, agent.credentials, [&](orv::Result<QJsonObject> result) {
            // A poll can succeed as a call and still report the printer as unreachable, so both
            // are tested.
            reachable = result.ok() && result.value().value("reachable").toBool();
            loop.quit();
        });
        loop.exec();
        if (!reachable) state.SkipWithError("poll failed");
    }
    const double iterations = static_cast<double>(state.iterations());
    // The mean per poll: 210 datagrams over 30 iterations give 7.
    state.counters["pdus"] = static_cast<double>(relay.pdus()) / iterations;
    state.counters["worker_cpu_ms"] = (workerCpuMs() - cpuBefore) / iterations;
}

void bulkwalkOnce(benchmark::State& state, const Agent& agent) {
    if (agent.port == 0) return state.SkipWithError("peer not running");
    CountingRelay relay(agent.port);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("MIBS", "");
    for (auto _ : state) {
        // The tool walks one subtree per run, so each iteration starts seven processes, and their
        // start-up is part of the measured time.
        for (const char* subtree : kSubtrees) {
            QProcess walk;
            walk.setProcessEnvironment(environment);
            // One retry and a timeout of 2 seconds, within the 10 seconds allowed for the process;
            // -On prints numeric OIDs.
            walk.start("snmpbulkwalk",
                       agent.toolArguments + QStringList{"-Cr20", "-r", "1", "-t", "2", "-On",
                                                         QString("127.0.0.1:%1").arg(relay.port()),
                                                         subtree});
            if (!walk.waitForFinished(10000) || walk.exitCode() != 0) {
                state.SkipWithError("snmpbulkwalk failed");
            }
        }
    }
    state.counters["pdus"] =
        static_cast<double>(relay.pdus()) / static_cast<double>(state.iterations());
}

// Where Net-SNMP's own engine-ID discovery blocks: a version 3 session with the library's default
// probing, to a port that never answers (100 ms timeout, 1 retry).
void libraryProbeToSilentAgent(benchmark::State& state) {
    orv::startNetSnmp();
    // The socket is bound but never read. The kernel therefore accepts the datagrams and sends
    // back no port-unreachable error, and the library has to wait out its timeout.
    const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    bind(silent, reinterpret_cast<sockaddr*>(&local), sizeof local);
    getsockname(silent, reinterpret_cast<sockaddr*>(&local), &length);
    // The session settings only point into this array and the user name's, so both are declared
    // outside the loop and outlive every session.
    QByteArray peer = QString("udp:127.0.0.1:%1").arg(ntohs(local.sin_port)).toUtf8();
    QByteArray user = "probe-user";
    double openMs = 0;
    double sendMs = 0;
    for (auto _ : state) {
        // Held until the end of the iteration, after the session is closed, so that other users of
        // this mutex stay out of the library meanwhile.
        std::lock_guard<std::mutex> lock(orv::netSnmpMutex());
        netsnmp_session settings;
        snmp_sess_init(&settings);
        settings.peername = peer.data();
        settings.version = SNMP_VERSION_3;
        settings.securityName = user.data();
        settings.securityNameLen = static_cast<size_t>(user.size());
        settings.securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV;
        settings.securityAuthProto = usmHMACSHA1AuthProtocol;
        settings.securityAuthProtoLen = OID_LENGTH(usmHMACSHA1AuthProtocol);
        // On the way in this is the room in the key buffer; generate_Ku() replaces it with the
        // length of the key it made. The 12 passed there is the length of the phrase.
        settings.securityAuthKeyLen = USM_AUTH_KU_LEN;
        generate_Ku(settings.securityAuthProto, static_cast<u_int>(settings.securityAuthProtoLen),
                    reinterpret_cast<const u_char*>("probe-phrase"), 12, settings.securityAuthKey,
                    &settings.securityAuthKeyLen);
        // The library counts in microseconds, so this is 100 ms.
        settings.timeout = 100000;
        settings.retries = 1;
        QElapsedTimer clock;
        clock.start();
        // Opening and the first send are timed apart, so the two counters show which of them does
        // the blocking.
        void* session = snmp_sess_open(&settings);
        openMs += clock.nsecsElapsed() / 1e6;
        netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
        const oid sysDescr[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};
        snmp_add_null_var(pdu, sysDescr, OID_LENGTH(sysDescr));
        clock.restart();
        // A successful send takes the PDU over. A return of 0 means it was not taken, so it must
        // be freed here.
        if (snmp_sess_async_send(session, pdu, nullptr, nullptr) == 0) snmp_free_pdu(pdu);
        sendMs += clock.nsecsElapsed() / 1e6;
        snmp_sess_close(session);
    }
    close(silent);
    const double iterations = static_cast<double>(state.iterations());
    state.counters["open_ms"] = openMs / iterations;
    state.counters["first_send_ms"] = sendMs / iterations;
}

// The agent is looked up when the benchmark runs. BENCHMARK registers these functions before
// main(), when the peers have not yet written their ports.
void pollV2c(benchmark::State& state) { pollOnce(state, v2cAgent()); }
void bulkwalkV2c(benchmark::State& state) { bulkwalkOnce(state, v2cAgent()); }
void pollV3(benchmark::State& state) { pollOnce(state, v3Agent()); }
void bulkwalkV3(benchmark::State& state) { bulkwalkOnce(state, v3Agent()); }

// Three iterations suffice, since each one waits for timeouts of a fixed length.
BENCHMARK(libraryProbeToSilentAgent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Real time, because the polling is done by a worker thread or by child processes, which the main
// thread's CPU time leaves out.
BENCHMARK(pollV2c)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(bulkwalkV2c)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(pollV3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(bulkwalkV3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// One poll of every served printer, straight to the agent.
bool dumpSnapshots(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    QDir data(peerValue("snmpsim", "SNMPSIM_DATA_DIR"));
    std::vector<Agent> agents;
    // Sorted by name, so the lines of two dumps come in the same order and can be compared
    // directly.
    for (const QString& name : data.entryList({"*.snmprec"}, QDir::Files, QDir::Name)) {
        Agent agent = v2cAgent();
        // Drops the 8 characters of .snmprec: public.snmprec becomes the community public.
        agent.credentials["community"] = name.chopped(8);
        agents.push_back(agent);
    }
    // Always the last line. Its credentials have no community, and an undefined value is not
    // stored in a JSON object, so the line has no such key.
    agents.push_back(v3Agent());
    orv::SnmpClient client;
    for (const Agent& agent : agents) {
        const QJsonObject config{{"id", "dump"},
                                 {"name", "Dump printer"},
                                 {"host", agent.host},
                                 {"port", agent.port},
                                 {"version", agent.version}};
        QEventLoop loop;
        QJsonObject line{{"community", agent.credentials.value("community")}};
        // The callback holds the loop and the line by reference; both stay alive because exec()
        // returns only after quit().
        client.request(config, agent.credentials, [&](orv::Result<QJsonObject> result) {
            if (result.ok()) {
                line["snapshot"] = result.value();
            } else {
                line["error"] = result.error().code + ": " + result.error().message;
            }
            loop.quit();
        });
        loop.exec();
        // Compact JSON contains no line breaks, so every printer takes exactly one line, whether
        // it gave a snapshot or an error.
        file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n");
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before the peers start, because they inherit it and put their files, keys among them,
    // in the shared directory.
    umask(077);
    QCoreApplication app(argc, argv);
    // snmpd is not tried when snmpsim fails. A failure is only printed here and the benchmarks are
    // run all the same.
    const bool peers =
        runPeer("snmpsim.sh", "start", "snmpsim") && runPeer("snmpd.sh", "start", "snmpd");
    if (!peers) fprintf(stderr, "the snmpsim and snmpd peers did not start\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const QString dumpPath = qEnvironmentVariable("ORV_BENCH_DUMP");
    // With no dump asked for this is true. A dump that was asked for but could not be made, for
    // want of peers or of a writable file, turns the exit code into 1.
    const bool dumped = dumpPath.isEmpty() || (peers && dumpSnapshots(dumpPath));
    // Stopped in the reverse order of starting, also after a failed start, as one of the two may
    // be running.
    runPeer("snmpd.sh", "stop", "snmpd");
    runPeer("snmpsim.sh", "stop", "snmpsim");
    return dumped ? 0 : 1;
}
