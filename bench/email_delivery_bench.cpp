// 20 incidents for 5 recipients each, from the observed snapshots to 100 messages accepted by the
// aiosmtpd peer over STARTTLS and AUTH on loopback, beside as many bare runs of orv-email-render
// drawing the same card. Starts the test CA and the mail server itself (from tests/peers) and
// stops them at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include "email/notification_card.h"
#include "email/service.h"
#include "service/tests/service_fixture.h"
#include "tests/support/peer_env.h"
#include "tests/support/wait.h"

namespace {

constexpr int kIncidents = 20;
constexpr int kRecipients = 5;
// 20 incidents for 5 recipients make 100 messages: the count the delivery wait looks for, and the
// number of renderer runs in the baseline.
constexpr int kMessages = kIncidents * kRecipients;

// Runs a peer script with its state directory below ORV_PEERS_DIR, which main() must have set.
// True only for exit code 0, so a script that cannot be started counts as failed.
bool peer(const QString& script, const QString& action, const QString& fixture) {
    return QProcess::execute(QString(ORV_SOURCE_DIR) + "/tests/peers/" + script,
                             {action, qEnvironmentVariable("ORV_PEERS_DIR") + "/" + fixture}) == 0;
}

// Counts accepted messages straight from the service's database. It returns -1 when the file
// cannot be opened or queried, which matches no expected count, so the caller's wait simply goes
// on.
qint64 acceptedDeliveries(const QString& database) {
    sqlite3* db = nullptr;
    qint64 count = -1;
    if (sqlite3_open_v2(database.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        // The service writes to the same database, so a locked read waits up to 1000 ms before it
        // gives up.
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM email_deliveries WHERE state='accepted'", -1,
                           &statement, nullptr);
        // The statement stays null when preparing fails, for instance while the table does not
        // exist. Finalizing null is a harmless no-op.
        if (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    // Needed after a failed open too, since SQLite usually hands out a handle even then.
    sqlite3_close(db);
    return count;
}

void BM_IncidentsDeliveredEndToEnd(benchmark::State& state) {
    for (auto _ : state) {
        // A new fixture for each iteration, so accepted messages of an earlier one are not counted
        // again. The service below borrows its parts and, being declared later, is destroyed
        // first.
        orv::test::ServiceFixture fixture;
        orv::email::Service service(
            *fixture.repository, *fixture.credentials, *fixture.ipc,
            [](const QString&) { return true; }, fixture.clock.clock(),
            orv::email::Service::Options{ORV_EMAIL_RENDER}, nullptr);
        service.start();
        QJsonArray recipients;
        for (int i = 1; i <= kRecipients; ++i)
            recipients.append(QString("desk-%1@example.com").arg(i));
        const QJsonObject config{
            {"smtp",
             QJsonObject{
                 {"host", "127.0.0.1"},
                 {"port", orv::test::peerValue("smtp-server", "SMTP_STARTTLS_PORT").toInt()},
                 {"username", "mailer"},
                 {"senderEmail", "alerts@example.com"}}},
            {"preferences", QJsonObject{{"enabled", true},
                                        {"recipients", recipients},
                                        {"events", QJsonArray{"unreachable"}}}}};
        if (!fixture
                 .call("email.save", {{"generation", 0},
                                      {"config", config},
                                      {"passwordAction", "replace"},
                                      {"password", "s3cret pass"}})
                 .ok()) {
            state.SkipWithError("settings not saved");
            return;
        }
        // Printers and snapshots are prepared before the clock starts. Each snapshot has its own
        // printer, p0 to p19, so the incidents stay separate.
        QList<QJsonObject> snapshots;
        for (int i = 0; i < kIncidents; ++i) {
            const QString id = QString("p%1").arg(i);
            fixture.addPrinter(id, "127.0.0.1", 9);
            // Stamped from the fixture's clock, the same one the service was given, and not from
            // the system time.
            QJsonObject snapshot =
                orv::test::sampleSnapshot(id, fixture.clock.now().toString(Qt::ISODateWithMs));
            // Turns the sample into an outage; "unreachable" is the only event enabled in the
            // settings above.
            snapshot.insert("reachable", false);
            snapshots.append(snapshot);
        }
        QElapsedTimer elapsed;
        elapsed.start();
        for (const QJsonObject& snapshot : snapshots) {
            if (!service.observeSnapshot(snapshot, 20).ok()) state.SkipWithError("not observed");
        }
        const QString database = fixture.path("printers.sqlite");
        // An accepted snapshot does not mean that its mail has gone out, so the end is read from
        // the database: the wait stops once all 100 rows are accepted.
        const bool delivered =
            orv::test::waitUntil([&] { return acceptedDeliveries(database) == kMessages; }, 300000);
        // Nanoseconds to seconds: 2,500,000,000 ns is reported as 2.5. Saving the settings and
        // preparing the printers are left out.
        state.SetIterationTime(static_cast<double>(elapsed.nsecsElapsed()) / 1e9);
        if (!delivered) state.SkipWithError("not every message was accepted");
    }
    // Gives a rate in messages: three iterations count as 300 items.
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_IncidentsDeliveredEndToEnd)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// The baseline: the renderer program alone, started as the collector starts it, as many times.
void BM_BareRendererRuns(benchmark::State& state) {
    QTemporaryDir dir;
    orv::email::Delivery delivery = orv::email::sampleDelivery(QDateTime::currentDateTimeUtc());
    QFile input(dir.filePath("input.json"));
    input.open(QIODevice::WriteOnly);
    input.write(QJsonDocument(orv::email::buildCard(delivery)).toJson(QJsonDocument::Compact));
    // Closing flushes the buffered JSON, so the renderer processes find a complete file.
    input.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    for (auto _ : state) {
        for (int i = 0; i < kMessages; ++i) {
            // One process per card, each finished before the next starts, so process start-up is
            // part of the baseline.
            QProcess process;
            process.setProcessEnvironment(environment);
            process.start(ORV_EMAIL_RENDER, {input.fileName(), dir.filePath("card.png")});
            // waitForFinished() is also false when the program could not be started, so the exit
            // code is looked at only after a real finish.
            if (!process.waitForFinished(10000) || process.exitCode() != 0)
                state.SkipWithError("render failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
// Wall-clock time, because the work is done in child processes whose CPU time is not charged to
// this one.
BENCHMARK(BM_BareRendererRuns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    QCoreApplication application(argc, argv);
    QTemporaryDir peers;
    // Must come before the first peer() call, which builds its paths from it. The scripts inherit
    // both variables.
    qputenv("ORV_PEERS_DIR", peers.path().toUtf8());
    qputenv("ORV_SOURCE_DIR", ORV_SOURCE_DIR);
    // The CA comes first; if its script fails, the mail server is not started at all.
    if (!peer("test-ca.sh", "start", "test-ca") || !peer("smtp-server.sh", "start", "smtp-server"))
        return 1;
    // Adds the test CA to this process's default TLS configuration, which connections opened later
    // start from. It therefore has to happen before the benchmarks run.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(orv::test::peerValue("test-ca", "TEST_CA_CERT"));
    QSslConfiguration::setDefaultConfiguration(configuration);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Stopped in reverse order of starting, while the directory with their state still exists;
    // peers removes it on return.
    peer("smtp-server.sh", "stop", "smtp-server");
    peer("test-ca.sh", "stop", "test-ca");
    return 0;
}
