// One scheduled contact of orv::Sync that seals 1,000 readings of about 2 KiB from the forwarding
// journal and uploads them to the fake cloud over TLS, beside a plain QNetworkAccessManager loop
// that POSTs the same 1,000 envelopes one at a time to the same server. Each reports batches per
// second and the longest stall of the event loop while it ran. A second baseline does what the
// upload phase must do beside the POSTs: for each batch the registration credential read and its
// key decoded, the batch's move committed to an outbox and its journal row's removal committed,
// then after its POST the outbox row's removal committed, in two databases of the product's
// settings (WAL, synchronous FULL), one batch's move per turn of the event loop. The ratios of the
// rates are printed at the end. Run from the build tree: the databases go below the current
// directory.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include "bench/local_test_ca.h"
#include "cloud/client/cloud_client.h"
#include "cloud/registration/registration_manager.h"
#include "cloud/sync/sync.h"
#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "core/secure_bytes.h"
#include "core/sqlite.h"
#include "core/stored_object.h"
#include "storage/cloud_store.h"
#include "storage/repository.h"
#include "tests/support/fake_cloud.h"

namespace {

// Readings per contact and, since each must become one envelope, also the number of batches
// expected by runContact and by both baselines.
constexpr int kReadings = 1000;
const QString kTelemetry = QStringLiteral("POST /api/telemetry");

// Set by main only while the server runs. The helpers below use it unchecked, so they may run only
// after main has set it.
orv::test::FakeCloud* cloud = nullptr;

// A zone whose local time is far from midnight now, so that a whole-day window is open.
QString dayZone() {
    // Chosen once, so that a run across the hour of the choice keeps one zone.
    static const QString zone = [] {
        // Tokyo is nine hours ahead of UTC. At 22, 23 or 0 hours UTC it is 7, 8 or 9 o'clock
        // there, so the window from 00:00 to 23:59 that main scripts has hours left in either
        // zone.
        const int hour = QDateTime::currentDateTimeUtc().time().hour();
        return hour >= 1 && hour < 22 ? QStringLiteral("UTC") : QStringLiteral("Asia/Tokyo");
    }();
    return zone;
}

QJsonObject section(const QJsonValue& value, const QString& at) {
    return {{"value", value}, {"observedAt", at}, {"availability", "available"}};
}

// A colour office printer as polled; forwarded, about 2 KiB of JSON.
QJsonObject snapshot(qint64 sequence) {
    // Reading 0 is dated one second before now and reading 999 one millisecond before now. The
    // times rise with the sequence and none lies in the future.
    const QString at =
        QDateTime::currentDateTimeUtc().addMSecs(-kReadings + sequence).toString(Qt::ISODateWithMs);
    QJsonArray supplies;
    const char* names[] = {"Black Toner Cartridge",   "Cyan Toner Cartridge",
                           "Magenta Toner Cartridge", "Yellow Toner Cartridge",
                           "Imaging Drum Unit",       "Waste Toner Container",
                           "Transfer Belt Unit",      "Fuser Unit"};
    for (int i = 0; i < 8; ++i) {
        // Varies by reading and by supply within 0 to 99: reading 3 and supply 2 give 21 + 26 =
        // 47. The next reading moves each level on by 7, so no two neighbours carry the same
        // supplies.
        const int level = static_cast<int>((sequence * 7 + i * 13) % 100);
        supplies.append(
            QJsonObject{{"index", QString("1.%1").arg(i + 1)},
                        {"description", QString("%1, order no. 4400-%2").arg(names[i]).arg(i * 17)},
                        {"type", i < 4 ? 21 : 15},
                        {"level", level},
                        {"capacity", 100},
                        {"percent", level}});
    }
    const QJsonArray counters{
        QJsonObject{{"index", "1.1"}, {"value", 120000 + sequence}, {"unit", "impressions"}}};
    // The printerId must be the "p1" that enrol binds and saves, because the route recorded with
    // each reading is the one for that printer.
    return {
        {"printerId", "p1"},
        {"attemptedAt", at},
        {"reachable", true},
        {"model", section("Office Color Laser 4400 Series; firmware 2.41.7", at)},
        {"serial", section("CNB7K21930", at)},
        {"supplies", section(supplies, at)},
        {"counters", section(counters, at)},
        {"status", section("Printing", at)},
        {"errors",
         QJsonObject{{"bits", section(QJsonArray(), at)},
                     {"alerts", section(QJsonArray{QJsonObject{{"key", "alert:1.1:1101"},
                                                               {"message", "Black toner is low"},
                                                               {"severity", "warning"}}},
                                        at)}}},
        {"printCounts", QJsonObject{{"total", section(QJsonObject{{"value", 120000 + sequence},
                                                                  {"unit", "impressions"}},
                                                      at)}}},
        {"diagnostics", QJsonArray{"Vendor counter page not configured"}},
    };
}

// The longest gap between ticks of a 1 ms timer while it runs: how long the event loop was held.
class StallProbe {
public:
    // The connection captures `this`, so the probe has to stay where it was made; its QTimer
    // member already forbids copying. The precise type keeps the ticks accurate to the
    // millisecond.
    StallProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }
    // Restarts the clock but leaves longest_ as it is, so a probe used over several iterations
    // reports the worst gap of them all.
    void start() {
        clock_.start();
        last_ = 0;
        timer_.start();
    }
    // The last tick is made by hand. Work that held the loop right up to the stop would otherwise
    // leave no trace, as the timer had no turn to fire.
    void stop() {
        tick();
        timer_.stop();
    }
    // An idle loop already gives about 1 ms, the timer's interval. A step that blocks for 40 ms
    // shows as about 40.
    double longestMs() const { return double(longest_) / 1e6; }

private:
    void tick() {
        const qint64 now = clock_.nsecsElapsed();
        longest_ = std::max(longest_, now - last_);
        last_ = now;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

// Turns a request with a callback into a plain call by running a local event loop until the answer
// is there. The callback writes to locals by reference, which holds because this function does not
// return before it has run.
orv::Result<QJsonObject> exchange(orv::CloudTransport& client, const QString& path,
                                  const QByteArray& token, const QJsonObject& body) {
    std::optional<orv::Result<QJsonObject>> answer;
    QEventLoop loop;
    client.request(orv::HttpMethod::Post, cloud->url(), path, token, body,
                   [&](orv::Result<QJsonObject> result) {
                       answer = std::move(result);
                       loop.quit();
                   });
    // The callback may already have run inside request(). A quit() before exec() has no effect, so
    // entering the loop then would wait for ever.
    if (!answer) loop.exec();
    return *answer;
}

// A collector enrolled at the fake cloud with one bound printer, as enrolment stores it, and the
// sync that uploads its readings.
struct Collector {
    // The order of the members matters. Those further down hold references to those above, and
    // destruction goes backwards: sync goes first, and the directory is removed only after the
    // stores in it are gone.
    QTemporaryDir dir{QDir::currentPath() + "/sync-upload-bench.XXXXXX"};
    orv::CloudStore store{dir.filePath("cloud.sqlite")};
    orv::Repository repository{dir.filePath("printers.sqlite")};
    orv::CredentialStore credentials{
        dir.filePath("credentials"),
        orv::makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("key"))};
    orv::CloudClient client{false};
    orv::RegistrationManager manager{store,   credentials, client, nullptr, &orv::currentUtc,
                                     nullptr, false};
    orv::Sync sync{store, repository, manager, client, &orv::currentUtc, nullptr};
    QByteArray token;
    QJsonObject route;
    qint64 readingBytes = 0;

    // Empty when ready; otherwise what failed.
    QString enrol() {
        const auto login =
            exchange(client, "/api/login", {}, {{"username", "u"}, {"password", "p"}});
        if (!login.ok()) return "sign-in failed";
        // The token from the sign-in authorises just this call. The answer brings another one,
        // kept in `token`, which Poster later sends with its envelopes.
        const auto enrolled =
            exchange(client, "/api/collectors/enroll", login.value()["token"].toString().toUtf8(),
                     {{"customerId", "c1"},
                      {"requestId", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                      {"bindings", QJsonArray()}});
        if (!enrolled.ok()) return "enrolment failed";
        const QJsonObject registration = enrolled.value();
        token = registration["token"].toString().toUtf8();
        // Starts from the stored state and not from an empty object, so fields that are not set
        // here keep their values.
        QJsonObject state = orv::unwrap(store.state());
        state["enabled"] = true;
        state["status"] = "active";
        state["accessState"] = "allowed";
        state["serverUrl"] = cloud->url().toString();
        for (const char* key : {"serverId", "customerId", "collectorId", "keyId"}) {
            state[key] = registration[key];
        }
        // The name under which the registration is written to the credential store below. The
        // committing loop reads it by the same name.
        state["credentialRef"] = "registration";
        state["credentialMode"] = "persistent";
        state["queueId"] = registration["collectorId"];
        state["schedulerVersion"] = 2;
        state["bindings"] = QJsonArray{QJsonObject{
            {"localPrinterId", "p1"}, {"printerId", "s1"}, {"identity", "192.0.2.10:161:2c"}}};
        if (!store.saveState(state).ok()) return "state not stored";
        if (!credentials
                 .write(
                     "registration",
                     orv::SecureBytes(QJsonDocument(registration).toJson(QJsonDocument::Compact)))
                 .ok()) {
            return "credential not stored";
        }
        if (!repository
                 .savePrinter({{"id", "p1"},
                               {"name", "Front desk"},
                               {"host", "192.0.2.10"},
                               {"port", 161},
                               {"version", "2c"}},
                              {})
                 .ok()) {
            return "printer not saved";
        }
        // Asked for last, since it rests on the state, the credential and the printer stored
        // above. An empty route means that readings of p1 would not be forwarded, so the set-up
        // counts as failed.
        route = manager.forwardingRoute("p1");
        return route.isEmpty() ? "the bound printer has no route" : QString();
    }

    // kReadings readings in the forwarding journal, and the contact due now.
    bool prepare() {
        // Reset on each call, so that the average reported later covers the readings of the last
        // contact only.
        readingBytes = 0;
        for (qint64 i = 0; i < kReadings; ++i) {
            const QJsonObject next = snapshot(i);
            readingBytes += QJsonDocument(next).toJson(QJsonDocument::Compact).size();
            const auto recorded = repository.recordSnapshot(next, route);
            if (!recorded.ok()) {
                std::fprintf(stderr, "recording: %s\n", qPrintable(recorded.error().message));
                return false;
            }
        }
        // Makes the contact due again for every iteration: the marks of an earlier upload or retry
        // are cleared and the planned time is put one second into the past.
        QJsonObject state = orv::unwrap(store.state());
        state["lastUpload"] = QJsonValue::Null;
        state["retryAt"] = QJsonValue::Null;
        state["nextSync"] = QDateTime::currentDateTimeUtc().addSecs(-1).toString(Qt::ISODateWithMs);
        // Exactly kReadings must be pending. Rows left over from an earlier contact would make the
        // count too high, and the run is then refused before anything is timed.
        return store.saveState(state).ok() &&
               orv::unwrap(repository.forwardingStats())["pending"].toInteger() == kReadings;
    }

    // The planned contact; its result.
    orv::Result<QJsonObject> contact() {
        // The same pattern as in exchange: the result may come at once or from the event loop, and
        // the loop is entered only when it is still missing.
        std::optional<orv::Result<QJsonObject>> outcome;
        QEventLoop loop;
        sync.planNextSync([&](orv::Result<QJsonObject> result) {
            outcome = std::move(result);
            loop.quit();
        });
        if (!outcome) loop.exec();
        return *outcome;
    }
};

// Stays null unless main could enrol. Each benchmark checks it first and skips with an error.
Collector* collector = nullptr;
QList<QByteArray> envelopes;  // as the last contact posted them
// Batches per second of each run (one per repetition) of each side, for the ratios of the medians.
std::vector<double> contactRates;
std::vector<double> plainRates;
std::vector<double> committingRates;

// Takes a copy, so sorting leaves the caller's order alone. With an even count it picks the upper
// of the two middle values, 30 from 10, 20, 30 and 40; with no runs it gives 0, which main takes
// as nothing to compare.
double median(std::vector<double> rates) {
    std::sort(rates.begin(), rates.end());
    return rates.empty() ? 0 : rates[rates.size() / 2];
}

// One contact over freshly recorded readings, the envelopes it posted kept; its own time is
// added to seconds. Empty when it uploaded every reading, otherwise what went wrong.
QString runContact(StallProbe& probe, double& seconds) {
    if (!collector->prepare()) return "readings not recorded";
    // The server's log grows over the whole program and also holds the baselines' posts. If it has
    // 1000 entries now, this contact's envelopes are those from index 1000 on.
    const qsizetype before = cloud->requests(kTelemetry).size();
    QElapsedTimer elapsed;
    elapsed.start();
    probe.start();
    const orv::Result<QJsonObject> result = collector->contact();
    probe.stop();
    seconds += double(elapsed.nsecsElapsed()) / 1e9;
    // Compares the whole object, so a contact that succeeded but uploaded only 999 batches also
    // fails.
    if (!result.ok() ||
        result.value() != QJsonObject({{"synced", true}, {"uploadedBatches", kReadings}})) {
        return "the contact did not upload every reading";
    }
    const QJsonArray posted = cloud->requests(kTelemetry);
    // Replaced on each contact, so the baselines post the envelopes of the latest one.
    envelopes.clear();
    for (qsizetype i = before; i < posted.size(); ++i) {
        envelopes.append(posted[i].toObject()["body"].toString().toUtf8());
    }
    return envelopes.size() == kReadings ? QString() : "not every envelope was posted once";
}

// Timed by hand: recording the readings and reading the server's log are no part of a contact.
void BM_ScheduledContactUploads1000(benchmark::State& state) {
    if (!collector) return state.SkipWithError("fake cloud not running");
    // Made outside the loop, so that stallMs is the longest stall over all iterations.
    StallProbe probe;
    double seconds = 0;
    for (auto _ : state) {
        // runContact adds to the running sum. The difference is this iteration's share: from 4.0
        // to 6.5 seconds gives 2.5.
        const double before = seconds;
        const QString failed = runContact(probe, seconds);
        if (!failed.isEmpty()) {
            state.SkipWithError(qPrintable(failed));
            break;
        }
        state.SetIterationTime(seconds - before);
    }
    // A failed run leaves no rate behind, so it cannot shift the median.
    if (state.error_occurred()) return;
    qint64 envelopeBytes = 0;
    for (const QByteArray& envelope : envelopes) envelopeBytes += envelope.size();
    // The library multiplies by the iterations and divides by the measured time: 1000 batches in
    // each of 3 iterations over 6 seconds give 500 per second.
    state.counters["batches/s"] =
        benchmark::Counter(kReadings, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["stallMs"] = probe.longestMs();
    state.counters["readingBytes"] = double(collector->readingBytes) / kReadings;
    state.counters["envelopeBytes"] = double(envelopeBytes) / kReadings;
    // The same rate worked out by hand, because main needs it for the ratios after the library has
    // finished reporting.
    contactRates.push_back(kReadings * double(state.iterations()) / seconds);
}

// POSTs one envelope and waits for its receipt; whether the receipt names the batch.
class Poster {
public:
    // One access manager serves all posts of a run, so its connection can be reused and the TLS
    // handshake is not paid for each envelope.
    Poster() : url_(cloud->url().toString() + "/api/telemetry") {
        tls_.setPeerVerifyMode(QSslSocket::VerifyPeer);
    }
    bool post(const QByteArray& envelope) {
        QNetworkRequest request(url_);
        request.setSslConfiguration(tls_);
        request.setRawHeader("Content-Type", "application/json");
        request.setRawHeader("Authorization", "Bearer " + collector->token);
        QNetworkReply* reply = network_.post(request, envelope);
        // Waits here for the reply, so at most one request is under way at a time.
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        // A request that failed or whose answer is not JSON has no batchId. The undefined value
        // then differs from the envelope's own and the post counts as not acknowledged.
        return answer["batchId"] == QJsonDocument::fromJson(envelope).object()["batchId"];
    }

private:
    QNetworkAccessManager network_;
    QSslConfiguration tls_ = QSslConfiguration::defaultConfiguration();
    QUrl url_;
};

// The longest single commit of the committing loop's last run, in milliseconds: what one step of
// the contact cannot be shorter than.
double longestCommitMs = 0;

// One statement in a transaction of its own, timed from BEGIN to the end of COMMIT. An invalid
// `second` means that the statement has just one parameter, as the DELETEs do.
void commit(sqlite3* db, const char* sql, const QVariant& first, const QVariant& second = {}) {
    QElapsedTimer took;
    took.start();
    // Takes the write lock at the start of the transaction and not at its first write.
    orv::executeSql(db, "BEGIN IMMEDIATE");
    orv::StatementOwner statement = orv::prepareStatement(db, sql);
    orv::bindValue(statement, 1, first);
    if (second.isValid()) orv::bindValue(statement, 2, second);
    orv::stepStatement(statement);
    // The statement is let go before COMMIT, so it is not still open when the transaction ends.
    statement.reset();
    orv::executeSql(db, "COMMIT");
    longestCommitMs = std::max(longestCommitMs, double(took.nsecsElapsed()) / 1e6);
}

void BM_CommittingPostLoop1000(benchmark::State& state) {
    if (!collector) return state.SkipWithError("fake cloud not running");
    // When a filter leaves the contact benchmark out, no envelopes exist yet. One contact is then
    // run outside the timing to supply them.
    if (envelopes.size() != kReadings) {
        StallProbe unused;
        double seconds = 0;
        const QString failed = runContact(unused, seconds);
        if (!failed.isEmpty()) return state.SkipWithError(qPrintable(failed));
    }
    // The prefix gives the baseline two databases of its own beside the collector's, such as
    // baseline-cloud.sqlite, so its commits do not touch the product's data.
    const QString base = collector->dir.filePath("baseline-");
    orv::ConnectionOwner journal = orv::openDatabase(base + "printers.sqlite", false);
    orv::ConnectionOwner outbox = orv::openDatabase(base + "cloud.sqlite", false);
    // The function can be called again in the same process, for repetitions, and then finds the
    // tables already there.
    orv::executeSql(journal.get(),
                    "CREATE TABLE IF NOT EXISTS journal(id INTEGER PRIMARY KEY,body TEXT)");
    orv::executeSql(outbox.get(),
                    "CREATE TABLE IF NOT EXISTS outbox(id INTEGER PRIMARY KEY,body TEXT)");
    Poster poster;
    StallProbe probe;
    double seconds = 0;
    bool acknowledged = true;
    longestCommitMs = 0;
    for (auto _ : state) {
        // Refills the journal, whose rows the previous iteration deleted; ids 0 to 999 are free
        // again for that reason. A single transaction keeps this preparation short, and it lies
        // outside the measured interval.
        state.PauseTiming();
        orv::executeSql(journal.get(), "BEGIN");
        for (int i = 0; i < kReadings; ++i) {
            orv::StatementOwner insert =
                orv::prepareStatement(journal.get(), "INSERT INTO journal(id,body) VALUES(?,?)");
            orv::bindValue(insert, 1, i);
            orv::bindValue(insert, 2, envelopes[i]);
            orv::stepStatement(insert);
        }
        orv::executeSql(journal.get(), "COMMIT");
        state.ResumeTiming();
        QElapsedTimer elapsed;
        elapsed.start();
        probe.start();
        // The first pass moves every batch to the outbox, and only then does the second pass begin
        // to post.
        for (int i = 0; i < kReadings; ++i) {
            const orv::Result<orv::SecureBytes> secret =
                collector->credentials.read("registration");
            if (!secret.ok()) return state.SkipWithError("no credential");
            QByteArray bytes = secret.value().toByteArray();
            // The key is decoded for the cost of doing so and is not used further. The SecureBytes
            // is made before the wiping, because it takes its content from `decoded`.
            QByteArray decoded = QByteArray::fromBase64(
                orv::parseStoredObject(bytes).value("key").toString().toLatin1());
            const orv::SecureBytes key(decoded);
            orv::wipeByteArray(decoded);
            orv::wipeByteArray(bytes);
            // The insert is committed before the journal row goes. The two databases share no
            // transaction, so a stop between the commits leaves the batch in both and not in
            // neither.
            commit(outbox.get(), "INSERT INTO outbox(id,body) VALUES(?,?)", i, envelopes[i]);
            commit(journal.get(), "DELETE FROM journal WHERE id=?", i);
            // One move a turn, as the contact's drain, so that the longest stall is one move.
            QCoreApplication::processEvents();
        }
        for (int i = 0; i < kReadings; ++i) {
            // post() stands on the left of && so that each envelope is sent even after one has
            // failed. With the operands swapped, the first failure would end the posting.
            acknowledged = poster.post(envelopes[i]) && acknowledged;
            commit(outbox.get(), "DELETE FROM outbox WHERE id=?", i);
        }
        probe.stop();
        seconds += double(elapsed.nsecsElapsed()) / 1e9;
        state.SetIterationTime(double(elapsed.nsecsElapsed()) / 1e9);
        if (!acknowledged) {
            state.SkipWithError("a batch was not acknowledged");
            break;
        }
    }
    if (state.error_occurred()) return;
    // Uses the hand-kept seconds, which leave out the refilling of the journal.
    committingRates.push_back(kReadings * double(state.iterations()) / seconds);
    state.counters["batches/s"] =
        benchmark::Counter(kReadings, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["stallMs"] = probe.longestMs();
    state.counters["longestCommitMs"] = longestCommitMs;
}

void BM_PlainPostLoop1000(benchmark::State& state) {
    if (!collector) return state.SkipWithError("fake cloud not running");
    if (envelopes.size() != kReadings) {
        StallProbe unused;
        double seconds = 0;
        const QString failed = runContact(unused, seconds);
        if (!failed.isEmpty()) return state.SkipWithError(qPrintable(failed));
    }
    Poster poster;
    StallProbe probe;
    QElapsedTimer elapsed;
    // Runs over all iterations together. Unlike the other two benchmarks, this one has nothing to
    // prepare between them, so the whole loop is the measurement.
    elapsed.start();
    bool acknowledged = true;
    for (auto _ : state) {
        probe.start();
        for (const QByteArray& envelope : envelopes) {
            acknowledged = poster.post(envelope) && acknowledged;
        }
        probe.stop();
        if (!acknowledged) {
            state.SkipWithError("a batch was not acknowledged");
            break;
        }
    }
    if (state.error_occurred()) return;
    plainRates.push_back(kReadings * double(state.iterations()) /
                         (double(elapsed.nsecsElapsed()) / 1e9));
    state.counters["batches/s"] =
        benchmark::Counter(kReadings, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["stallMs"] = probe.longestMs();
}

// Registered first, so in an unfiltered run its envelopes are there when the two loops begin.
// Three fixed iterations suffice, as each one uploads 1000 batches.
BENCHMARK(BM_ScheduledContactUploads1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();
// Real time, because the loop mostly waits for the network. Rates taken from processor time would
// leave that waiting out and come out too high.
BENCHMARK(BM_PlainPostLoop1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CommittingPostLoop1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    // Comes before any directory, database or key file is made, so that all of them are open to
    // the owner alone.
    umask(077);
    QCoreApplication app(argc, argv);
    // Declared before the server and the collector and so destroyed after both.
    const orv::bench::LocalTestCa ca;
    std::unique_ptr<orv::test::FakeCloud> server;
    std::unique_ptr<Collector> enrolled;
    // If the authority is not trusted, or the server or the enrolment fails, the program still
    // goes on. The benchmarks then find `collector` null and report an error each.
    if (ca.trusted()) {
        server = std::make_unique<orv::test::FakeCloud>();
        if (server->error().isEmpty()) {
            cloud = server.get();
            QJsonObject schedule{{"start", "00:00"}, {"end", "23:59"}, {"timezone", dayZone()}};
            // The collector's check is answered with an active status and a window open almost all
            // day, so that the schedule does not hold back the planned contact.
            cloud->script(
                "POST /api/collectors/check",
                {{"json", QJsonObject{{"status", "active"},
                                      {"configuration", QJsonObject{{"schedule", schedule}}}}}});
            enrolled = std::make_unique<Collector>();
            const QString failed = enrolled->enrol();
            if (failed.isEmpty()) {
                collector = enrolled.get();
            } else {
                std::fprintf(stderr, "set-up: %s\n", qPrintable(failed));
            }
        }
    }
    // Takes the library's own options out of argv; what is left over is unknown and ends the
    // program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double contactRate = median(contactRates);
    const double plainRate = median(plainRates);
    const double committingRate = median(committingRates);
    // A side that was filtered out or failed has a median of 0 and its ratio is not printed, which
    // also avoids dividing by zero. Rates of 400 and 500 would print 0.80.
    if (contactRate > 0 && plainRate > 0) {
        std::printf("contact / plain loop, median batches per second: %.0f / %.0f = %.2f\n",
                    contactRate, plainRate, contactRate / plainRate);
    }
    if (contactRate > 0 && committingRate > 0) {
        std::printf("contact / committing loop, median batches per second: %.0f / %.0f = %.2f\n",
                    contactRate, committingRate, contactRate / committingRate);
    }
    // The collector is taken down before the server it talks to, and each global pointer is
    // cleared before its object goes.
    collector = nullptr;
    enrolled.reset();
    cloud = nullptr;
    server.reset();
    return 0;
}
