// One update report exchange (payload, signature, counter stored, POST through orv::CloudClient)
// beside one Ed25519 signature plus a plain QNetworkAccessManager POST of the same body; both
// against the fake update server over TLS, which checks the report's signature either way.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include "bench/local_test_ca.h"
#include "cloud/client/cloud_client.h"
#include "core/build_info.h"
#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/update_server.h"
#include "updates/installation/state_store.h"
#include "updates/reporting/report_key.h"
#include "updates/reporting/reporter.h"

namespace {

// The Reporter's clock always returns this value, and the grant issued in main expires after it,
// so the grant does not run out however long the benchmarks take.
constexpr qint64 kNow = 1'800'000'000'000;
const QString kInstall = "6f1c2a9e-8d4b-4c3e-9a7f-1b2c3d4e5f60";
const QString kReportPath = "/api/updates/v1/reports";

// Not owned here. It stays null unless main has a trusted CA and a running server, so each
// benchmark checks it before building a Reporting, whose constructor dereferences it.
orv::test::UpdateServer* server = nullptr;

const QJsonObject kStatus{
    {"installed", QJsonObject{{"releaseId", "rel-1"}}},
    {"operation", QJsonObject{{"id", "op-1"}, {"releaseId", "rel-2"}, {"phase", "downloading"}}},
    {"errorCode", ""}};

// Member order matters: the reporter is built from the credentials and the client, so it is
// declared after them and destroyed before them. The temporary directory comes first and is
// removed last, once nothing above it is in use.
struct Reporting {
    QTemporaryDir temp;
    std::unique_ptr<orv::CredentialStore> credentials;
    orv::CloudClient client{false};
    std::unique_ptr<orv::updates::Reporter> reporter;

    Reporting() {
        const QString root = QDir(temp.path()).canonicalPath();
        credentials = std::make_unique<orv::CredentialStore>(
            root + "/credentials",
            orv::makeProtectedFileBackend(root + "/credentials", root + "/credential-key"));
        const QString origin = server->origin().toString();
        // The "/reporting" directory named here is the one BM_CounterWrite later opens. The origin
        // is captured by value because the callback outlives this constructor, and the token is
        // the one main gives to issueReportGrants.
        reporter = std::make_unique<orv::updates::Reporter>(
            orv::updates::ReportingConfig{
                root + "/reporting", origin, kInstall, QString::fromLatin1(orv::build_info::target),
                [origin] {
                    return orv::Result<QJsonObject>(QJsonObject{
                        {"serverUrl", origin}, {"token", "collector-token"}, {"collectorId", "c"}});
                },
                [] { return kNow; }},
            *credentials, client);
    }

    // Turns the asynchronous report into a blocking call that returns whether it succeeded.
    bool report() {
        QEventLoop loop;
        bool answered = false;
        bool ok = false;
        reporter->report(kStatus, [&](orv::Result<QJsonObject> result) {
            answered = true;
            ok = result.ok();
            loop.quit();
        });
        // The callback may already have run inside report(). Its quit() would then have had no
        // effect on a loop not yet started, and exec() would wait forever.
        if (!answered) loop.exec();
        return ok;
    }
};

void BM_ReportExchange(benchmark::State& state) {
    if (!server) return state.SkipWithError("update server not running");
    Reporting reporting;
    // The first report runs before the timed loop, so any work that only a first exchange needs is
    // left out of the measurement.
    if (!reporting.report()) return state.SkipWithError("first report failed");
    for (auto _ : state) {
        if (!reporting.report()) return state.SkipWithError("report failed");
    }
}

// The last report's body and the message the Reporter signed for it.
struct Sent {
    QByteArray body;
    QByteArray message;
};

// Needs at least one report already received by the server, since last() must not be called on an
// empty array. Callers therefore send a report first.
Sent lastReport() {
    QJsonArray reports;
    for (const QJsonValue& request : server->requests()) {
        if (request["path"] == kReportPath) reports.append(request);
    }
    const QByteArray body = reports.last()["body"].toString().toUtf8();
    // The message the Reporter signs, rebuilt from the report it sent.
    const QJsonObject envelope = QJsonDocument::fromJson(body).object()["envelope"].toObject();
    const QJsonObject payload = envelope["payload"].toObject();
    QJsonArray elements{orv::updates::kReportLabel, envelope["grantId"], envelope["counter"],
                        envelope["nonce"]};
    // The order is part of the signed bytes, so the fields are listed by hand. Iterating over the
    // payload object would give its keys in sorted order instead.
    for (const char* name : {"product", "platform", "installId", "owningServer", "installedRelease",
                             "targetRelease", "operationId", "stage", "timestamp", "errorCode"}) {
        elements.append(payload[QLatin1String(name)]);
    }
    return {body, QJsonDocument(elements).toJson(QJsonDocument::Compact)};
}

void BM_SignAndPlainPost(benchmark::State& state) {
    if (!server) return state.SkipWithError("update server not running");
    Reporting reporting;
    if (!reporting.report()) return state.SkipWithError("first report failed");
    const auto [body, message] = lastReport();
    const orv::updates::SigningKey key = orv::updates::generateSigningKey();
    // One manager serves all iterations, which lets Qt reuse an open connection instead of
    // repeating the TLS handshake for each request.
    QNetworkAccessManager network;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    for (auto _ : state) {
        // Only the cost of signing matters here: the result is dropped, and the recorded body is
        // posted unchanged.
        benchmark::DoNotOptimize(orv::updates::signMessage(key.get(), message));
        QNetworkRequest request(server->url(kReportPath));
        request.setSslConfiguration(tls);
        request.setRawHeader("Content-Type", "application/json");
        QNetworkReply* reply = network.post(request, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QJsonDocument answer = QJsonDocument::fromJson(reply->readAll());
        // Deletion waits until an event loop runs again, so reading reply->error() below is still
        // valid.
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError || !answer.isObject()) {
            return state.SkipWithError("request failed");
        }
    }
}

// Where the difference lies: the same signature and body through orv::CloudClient.
void BM_SignAndCloudClientPost(benchmark::State& state) {
    if (!server) return state.SkipWithError("update server not running");
    Reporting reporting;
    if (!reporting.report()) return state.SkipWithError("first report failed");
    const auto [body, message] = lastReport();
    const orv::updates::SigningKey key = orv::updates::generateSigningKey();
    for (auto _ : state) {
        // Signed inside the loop, as in BM_SignAndPlainPost, so the two differ only in how the
        // body is posted and the answer handled.
        benchmark::DoNotOptimize(orv::updates::signMessage(key.get(), message));
        QEventLoop loop;
        bool ok = false;
        // This is the client that already carried the first report, not a new one.
        reporting.client.postBytes(server->origin(), kReportPath, {}, body,
                                   [&](orv::Result<QJsonObject> result) {
                                       ok = result.ok();
                                       loop.quit();
                                   });
        loop.exec();
        if (!ok) return state.SkipWithError("request failed");
    }
}

// The part of an exchange spent storing the counter before the report leaves.
void BM_CounterWrite(benchmark::State& state) {
    if (!server) return state.SkipWithError("update server not running");
    Reporting reporting;
    if (!reporting.report()) return state.SkipWithError("first report failed");
    // The Reporter is destroyed before a second user opens its directory and takes the lock. The
    // rest of the Reporting stays alive because it owns the temporary directory.
    reporting.reporter.reset();
    orv::updates::StateStore store(QDir(reporting.temp.path()).canonicalPath() + "/reporting");
    const orv::Result<QJsonObject> stored = store.lock();
    const orv::Result<QJsonObject> current = store.readState();
    if (!stored.ok() || !current.ok()) return state.SkipWithError("no reporting state");
    // The whole stored state is kept and only the counter changes, so each write carries the
    // fields a real one does.
    QJsonObject reportingState = current.value();
    qint64 counter = reportingState["counter"].toInteger();
    for (auto _ : state) {
        // Incremented before it is stored, so a stored counter of 7 is followed by 8, then 9.
        reportingState.insert("counter", ++counter);
        if (!store.writeState(reportingState).ok()) return state.SkipWithError("write failed");
    }
}

// No iteration count is fixed, so the library may call each function several times while choosing
// one, and each call builds a fresh Reporting.
BENCHMARK(BM_ReportExchange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignAndPlainPost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignAndCloudClientPost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CounterWrite)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Set before anything is created, so new files and directories are open to their owner only.
    umask(077);
    QCoreApplication app(argc, argv);
    // A CA of its own, kept out of the system store and trusted only in this process.
    const orv::bench::LocalTestCa ca;
    std::unique_ptr<orv::test::UpdateServer> running;
    // If the CA is not trusted or the server fails to start, the server pointer stays null. The
    // benchmarks then report themselves as skipped with an error, and the program still returns 0.
    if (ca.trusted()) {
        running = std::make_unique<orv::test::UpdateServer>();
        if (running->error().isEmpty()) {
            server = running.get();
            // The install id matches the one in the Reporter's configuration.
            server->issueReportGrants("collector-token", {{"installId", kInstall},
                                                          {"expiresAt", kNow + 86'400'000},
                                                          {"grantId", "grant-1"},
                                                          {"owningServer", "srv-1"}});
        }
    }
    // Initialize removes the flags it recognises from argv, so whatever is left is reported as an
    // error.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Cleared before the server is destroyed, so the global never points at a dead object.
    server = nullptr;
    running.reset();
    return 0;
}
