// The e-mail store's claim (it prunes at every claim) with 10,000 finished and 1,000 queued
// deliveries, beside the bare due query on a second connection to the same file; and the MIME
// message with a 2 MiB image beside plain base64 of the same bytes. Run from the build tree: the
// database goes below the current directory, so the disk that is measured is a real one.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QDateTime>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "core/sqlite.h"
#include "email/message.h"
#include "email/notification_card.h"
#include "email/store.h"

namespace {

using namespace orv::email;

// A fixed clock: the due times written by Queue are offsets from it and both benchmarks pass it
// on, so every run sees the same rows as due.
const QDateTime kNow = QDateTime::fromString("2026-03-02T09:00:00.000Z", Qt::ISODateWithMs);

// Members are destroyed in reverse order, so both connections to the database close before the
// temporary directory is deleted.
struct Queue {
    QTemporaryDir dir{QDir::currentPath() + "/email-bench-XXXXXX"};
    std::unique_ptr<Store> store;
    orv::ConnectionOwner reader;

    // The store has to open the new file first: the raw inserts below name tables that must
    // already exist when the second connection runs them.
    Queue() {
        const QString path = dir.filePath("printers.sqlite");
        store = Store::open(path);
        Settings settings;
        settings.host = "mail.example.com";
        settings.senderEmail = "alerts@example.com";
        settings.enabled = true;
        settings.recipients = {"ops@example.com"};
        settings.events = {EventKind::Unreachable};
        (void)store->writeSettings(settings, 0, false);
        reader = orv::openDatabase(path, false);
        const qint64 now = kNow.toSecsSinceEpoch();
        // All deliveries share one incident. With %1 = kNow - 20000 s, finished rows were updated
        // between 19,999 and 10,000 s before kNow. Queued row k is due at kNow - 20000 - k, so all
        // 1,000 are due and q1000, inserted last, is the earliest. The incident insert names no
        // columns, so its five values must match the table's column count and order.
        const QByteArray fill =
            QString(
                "BEGIN;"
                "INSERT INTO email_incidents VALUES('i','p1','{\"snapshot\":{},\"conditions\":[]}',"
                "%1,%2);"
                "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM n WHERE k<10000) "
                "INSERT INTO email_deliveries(id,incident_id,recipient,message_id,state,next_at,"
                "updated_at) SELECT 'f'||k,'i','ops@example.com','<f@x>','accepted',0,%1+k FROM n;"
                "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM n WHERE k<1000) "
                "INSERT INTO email_deliveries(id,incident_id,recipient,message_id,state,next_at,"
                "updated_at) SELECT 'q'||k,'i','ops@example.com','<q@x>','queued',%1-k,%1 FROM n;"
                "COMMIT;")
                .arg(now - 20000)
                .arg(now + 60000)
                .toUtf8();
        orv::executeSql(reader.get(), fill.constData());
    }
};

void BM_ClaimNext(benchmark::State& state) {
    Queue queue;
    for (auto _ : state) {
        auto claimed = queue.store->claimNext(kNow, {});
        // A failed call and a successful one that found no delivery both count as an error here.
        if (!claimed.ok() || !claimed.value()) state.SkipWithError("nothing claimed");
        // The claimed row goes back to 'queued' off the clock, so each claim meets the same 1,000
        // queued rows instead of a shrinking queue.
        state.PauseTiming();
        orv::executeSql(queue.reader.get(),
                        "UPDATE email_deliveries SET state='queued' WHERE state='sending'");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ClaimNext)->Unit(benchmark::kMicrosecond);

void BM_BareDueQuery(benchmark::State& state) {
    Queue queue;
    for (auto _ : state) {
        // Preparing inside the loop makes the SQL compilation part of the measured time. The query
        // changes nothing, so no row has to be put back.
        orv::StatementOwner due = orv::prepareStatement(
            queue.reader.get(),
            "SELECT id FROM email_deliveries WHERE state IN('queued','retry-scheduled') "
            "AND next_at<=?1 ORDER BY next_at,rowid LIMIT 1");
        orv::bindValue(due, 1, static_cast<qlonglong>(kNow.toSecsSinceEpoch()));
        benchmark::DoNotOptimize(orv::stepStatement(due));
    }
}
BENCHMARK(BM_BareDueQuery)->Unit(benchmark::kMicrosecond);

// Eight signature bytes followed by noise, so it is no decodable image. The fixed seed gives both
// image benchmarks identical bytes.
QByteArray randomPng() {
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    png.resize(kMaxImageBytes);
    QRandomGenerator generator(7);
    for (qsizetype i = 8; i < png.size(); ++i) png[i] = static_cast<char>(generator.bounded(256));
    return png;
}

void BM_BuildMessage(benchmark::State& state) {
    const QByteArray png = randomPng();
    Delivery delivery = sampleDelivery(kNow);
    delivery.recipient = "ops@example.com";
    Settings settings;
    settings.senderEmail = "alerts@example.com";
    for (auto _ : state) benchmark::DoNotOptimize(buildMessage(delivery, settings, png));
    // Counts raw image bytes, not the base64 text (2,097,152 bytes become 2,796,204 characters),
    // so this rate and the plain base64 rate share one unit.
    state.SetBytesProcessed(state.iterations() * png.size());
}
BENCHMARK(BM_BuildMessage)->Unit(benchmark::kMillisecond);

void BM_PlainBase64(benchmark::State& state) {
    const QByteArray png = randomPng();
    for (auto _ : state) benchmark::DoNotOptimize(png.toBase64());
    state.SetBytesProcessed(state.iterations() * png.size());
}
BENCHMARK(BM_PlainBase64)->Unit(benchmark::kMillisecond);

}  // namespace
