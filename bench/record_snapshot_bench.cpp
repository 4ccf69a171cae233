// Snapshot recording against two floors in the same schema and at the same synchronous setting:
// the statements and rows the recording must write, with their values ready, and a plain one-row
// insert of the same JSON. Run from the build tree: the databases go below the current
// directory, so the disk that is measured is a real one.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <vector>

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QUuid>

#include "core/sqlite.h"
#include "storage/latest_snapshot.h"
#include "storage/repository.h"

namespace {

// Wraps a reading in the form the snapshot's sections share: the value, when it was observed and
// that it was available.
QJsonObject section(const QJsonValue& value, const QString& at) {
    return {{"value", value}, {"observedAt", at}, {"availability", "available"}};
}

// A colour office printer as polled: twelve supplies, two markers, a few active conditions.
QJsonObject snapshot(qint64 sequence) {
    // One second per sequence number from a fixed start, so sequence 90 is 00:01:30.000Z. Nothing
    // here depends on the real clock, so each benchmark records the same series of snapshots.
    const QString at = QDateTime::fromString("2026-03-01T00:00:00.000Z", Qt::ISODateWithMs)
                           .addMSecs(sequence * 1000)
                           .toString(Qt::ISODateWithMs);
    QJsonArray supplies;
    const char* names[] = {"Black Toner Cartridge",   "Cyan Toner Cartridge",
                           "Magenta Toner Cartridge", "Yellow Toner Cartridge",
                           "Imaging Drum Unit",       "Waste Toner Container",
                           "Transfer Belt Unit",      "Fuser Unit",
                           "Staple Cartridge",        "Cyan Developer Unit",
                           "Magenta Developer Unit",  "Yellow Developer Unit"};
    for (int i = 0; i < 12; ++i) {
        // Between 0 and 99, and different from one snapshot to the next: supply 3 has level 14 +
        // 39 = 53 at sequence 2 and 60 at sequence 3. With a capacity of 100 the level is also the
        // percentage.
        const int level = static_cast<int>((sequence * 7 + i * 13) % 100);
        supplies.append(
            QJsonObject{{"index", QString("1.%1").arg(i + 1)},
                        {"description",
                         QString("%1, order no. 4400-%2, approx. %3 pages at five percent coverage")
                             .arg(names[i])
                             .arg(i * 17)
                             .arg(6000 + i * 500)},
                        {"type", i < 4 ? 21 : 15},
                        {"level", level},
                        {"capacity", 100},
                        {"percent", level}});
    }
    const QJsonArray counters{
        QJsonObject{{"index", "1.1"},
                    {"value", 120000 + sequence},
                    {"unit", "impressions"},
                    {"processColorants", 4},
                    {"spotColorants", 0}},
        QJsonObject{{"index", "1.2"}, {"value", 80000 + sequence}, {"unit", "impressions"}}};
    // Conditions come and go, so every recording opens, refreshes and resolves events.
    QJsonArray bits{
        QJsonObject{{"key", "bits:1:5"}, {"message", "Low toner"}, {"severity", "warning"}}};
    // Present at sequences 0, 3, 6 and so on: the condition opens at 0, is resolved at 1, and
    // opens as a new event at 3. The low-toner entry above stays throughout and is just refreshed.
    if (sequence % 3 == 0) {
        bits.append(QJsonObject{
            {"key", "bits:1:9"}, {"message", "Input tray missing"}, {"severity", "warning"}});
    }
    QJsonArray alerts;
    for (int i = 0; i < 12; ++i) {
        // Leaves out three of the twelve alerts, and a different three next time. Sequence 0 lacks
        // i = 0, 4, 8 and sequence 1 lacks 3, 7, 11, so going from one to the other opens three
        // events, resolves three and refreshes six.
        if ((sequence + i) % 4 == 0) continue;
        // The key depends on i alone, such as alert:1.1:1100 for i = 0. It has to stay the same
        // across snapshots, because events are matched by it.
        alerts.append(QJsonObject{
            {"key", QString("alert:1.%1:%2").arg(i + 1).arg(1100 + i)},
            {"message",
             QString("%1 is nearly empty. Replace it soon to keep printing.").arg(names[i])},
            {"severity", i == 0 ? "critical" : "warning"}});
    }
    const QJsonObject mono{{"value", 80000 + sequence}, {"unit", "impressions"}};
    const QJsonObject color{{"value", 40000 + sequence}, {"unit", "impressions"}};
    const QJsonObject total{{"value", 120000 + sequence}, {"unit", "impressions"}};
    return {
        {"printerId", "p1"},
        {"attemptedAt", at},
        {"reachable", true},
        {"counterProfile",
         "[\"192.0.2.10\",161,{\"unit\":\"impressions\",\"total\":\"1.3.6.1.2.1.43.10.2.1.4.1.1\"}"
         "]"},
        {"model", section("Office Color Laser 4400 Series; firmware 2.41.7 (build 2025-11-04); "
                          "network module NX-7 rev C; "
                          "engine controller 0x1F3A; PCL 6, PostScript 3, PDF 1.7 emulation",
                          at)},
        {"serial", section("CNB7K21930", at)},
        {"supplies", section(supplies, at)},
        {"counters", section(counters, at)},
        {"status", section("Printing, Warming up", at)},
        {"errors", QJsonObject{{"bits", section(bits, at)}, {"alerts", section(alerts, at)}}},
        {"printCounts", QJsonObject{{"color", section(color, at)},
                                    {"mono", section(mono, at)},
                                    {"total", section(total, at)}}},
        {"countSources", QJsonObject{{"total", "oid:1.3.6.1.2.1.43.10.2.1.4.1.1"}}},
        {"diagnostics",
         QJsonArray{"Vendor counter page not configured", "Alert table read in 2 requests"}},
    };
}

// The recording benchmark passes this whole; the statement benchmark serialises its identity and
// repeats the queue and cloud printer names as literals, so change them in both places to keep the
// journal rows alike.
const QJsonObject kRegistration{{"identity", QJsonObject{{"version", 1},
                                                         {"serverId", "server-1"},
                                                         {"customerId", "customer-1"},
                                                         {"collectorId", "collector-1"},
                                                         {"keyId", "key-1"}}},
                                {"queueId", "queue-1"},
                                {"serverPrinterId", "cloud-printer-9"}};

// QTemporaryDir replaces the X's, so each run of a benchmark starts with an empty directory and
// removes it at the end.
QString benchDirectory() { return QDir::currentPath() + "/record-bench-XXXXXX"; }

void BM_RecordSnapshot(benchmark::State& state) {
    // Set before the directory and database are created, so what this process makes is open to its
    // owner alone.
    umask(077);
    QTemporaryDir dir(benchDirectory());
    orv::Repository repository(dir.filePath("printers.sqlite"));
    // The id must be the printerId that snapshot() writes, since the recordings below are for this
    // printer.
    if (!repository
             .savePrinter({{"id", "p1"},
                           {"name", "Front desk"},
                           {"host", "192.0.2.10"},
                           {"port", 161},
                           {"version", "2c"}},
                          {})
             .ok()) {
        state.SkipWithError("printer not saved");
        return;
    }
    // Starts from 0 in each run along with a new database, so runs of different lengths go through
    // the same snapshots from the beginning.
    qint64 sequence = 0;
    qint64 bytes = 0;
    for (auto _ : state) {
        // Building the snapshot and measuring its size are kept out of the timing; the recording
        // gets a finished object, and turning that into rows is part of its time.
        state.PauseTiming();
        const QJsonObject next = snapshot(sequence++);
        bytes += QJsonDocument(next).toJson(QJsonDocument::Compact).size();
        state.ResumeTiming();
        if (!repository.recordSnapshot(next, kRegistration).ok()) {
            state.SkipWithError("recording failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    // The mean compact size of the snapshots given in, to read the times against; sequence equals
    // the number recorded.
    state.counters["snapshotBytes"] = benchmark::Counter(double(bytes) / double(sequence));
}

// The floor: one INSERT of the same compact JSON per write transaction, nothing else.
void BM_RawInsert(benchmark::State& state) {
    umask(077);
    QTemporaryDir dir(benchDirectory());
    const QString path = dir.filePath("printers.sqlite");
    { orv::Repository schema(path); }
    // The Repository in the block above has created the schema and is closed again by now, so this
    // connection has the database to itself.
    auto connection = orv::openDatabase(path, false);
    orv::executeSql(connection.get(), "INSERT INTO printers(id,config) VALUES('p1','{}')");
    qint64 sequence = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QJsonObject next = snapshot(sequence++);
        // Text and time are ready before the clock resumes, so no JSON work is counted in the
        // insert.
        const QString text = orv::compactJsonText(next);
        const QString at = next["attemptedAt"].toString();
        state.ResumeTiming();
        // One transaction for each row, so every iteration pays for its own commit; preparing the
        // statement is counted as well.
        orv::inTransaction(connection.get(), [&] {
            auto insert = orv::prepareStatement(
                connection.get(), "INSERT INTO snapshots(printerId,observedAt,data) VALUES(?,?,?)");
            orv::bindValue(insert, 1, QString("p1"));
            orv::bindValue(insert, 2, at);
            orv::bindValue(insert, 3, text);
            orv::stepStatement(insert);
        });
    }
    state.SetItemsProcessed(state.iterations());
}

// The statements a recording of the same snapshot runs, with their values ready: the printer
// and latest-state reads, the event upkeep of both sources, the latest state, the history row
// and the journal row (its payload as large as the real one), each statement prepared once per
// recording and one write transaction. What recordSnapshot takes beyond this is its own work.
struct Condition {
    QString key, message, severity;
};

std::vector<Condition> conditions(const QJsonObject& snapshot, const char* source) {
    std::vector<Condition> found;
    // Source is "bits" or "alerts". A missing section turns into an empty object and then an empty
    // array, so the result is an empty list and not an error.
    const QJsonObject section = snapshot["errors"].toObject()[source].toObject();
    for (const QJsonValue& value : section["value"].toArray()) {
        const QJsonObject entry = value.toObject();
        found.push_back(
            {entry["key"].toString(), entry["message"].toString(), entry["severity"].toString()});
    }
    return found;
}

void BM_RequiredStatements(benchmark::State& state) {
    umask(077);
    QTemporaryDir dir(benchDirectory());
    const QString path = dir.filePath("printers.sqlite");
    { orv::Repository schema(path); }
    auto connection = orv::openDatabase(path, false);
    sqlite3* db = connection.get();
    orv::executeSql(db, "INSERT INTO printers(id,config) VALUES('p1','{\"id\":\"p1\"}')");
    const QString printerId = QStringLiteral("p1");
    // The identity is the same for every journal row, so it is serialised once, outside the loop.
    const QByteArray identity =
        QJsonDocument(kRegistration["identity"].toObject()).toJson(QJsonDocument::Compact);
    // Carries the merged state from one iteration to the next; the first snapshot is merged into
    // an empty object.
    QJsonObject previous;
    qint64 sequence = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QJsonObject next = snapshot(sequence++);
        const QString at = next["attemptedAt"].toString();
        // The merged state, not the bare snapshot, is what the latest column, the history row and
        // the journal payload are made from.
        previous = orv::mergeLatestSnapshot(next, previous);
        const QByteArray latest = QJsonDocument(previous).toJson(QJsonDocument::Compact);
        // A copy, so the diagnostics are dropped from the journal payload but stay in the latest
        // state and the history row.
        QJsonObject forwarded = previous;
        forwarded.remove("diagnostics");
        const QByteArray payload =
            QJsonDocument(
                QJsonObject{{"readings", QJsonArray{QJsonObject{{"printerId", "cloud-printer-9"},
                                                                {"snapshot", forwarded}}}}})
                .toJson(QJsonDocument::Compact);
        // The order must match the source names chosen by index in the loop below: bits first,
        // then alerts.
        const std::vector<Condition> sources[] = {conditions(next, "bits"),
                                                  conditions(next, "alerts")};
        const QString batchId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        state.ResumeTiming();
        // Everything up to the journal row shares one transaction, so an iteration pays for a
        // single commit however many events it touches.
        orv::inTransaction(db, [&] {
            // The row is not used; the statement is run for the time it takes.
            auto lookup = orv::prepareStatement(db, "SELECT config FROM printers WHERE id=?");
            orv::bindValue(lookup, 1, printerId);
            orv::stepStatement(lookup);
            auto read = orv::prepareStatement(db, "SELECT latest FROM printers WHERE id=?");
            orv::bindValue(read, 1, printerId);
            orv::stepStatement(read);
            // Takes the stored JSON out of the row, because stepping alone does not hand the value
            // over; the content is then dropped, as previous already holds the state.
            orv::columnBytes(read, 0);
            // Finds open events only. A condition that comes back after being resolved therefore
            // finds nothing here and gets a new row instead of reviving the old one.
            auto find = orv::prepareStatement(
                db,
                "SELECT id FROM events WHERE printerId=? AND source=? AND key=? AND resolvedAt "
                "IS NULL LIMIT 1");
            auto refresh =
                orv::prepareStatement(db,
                                      "UPDATE events SET lastSeen=?,message=?,severity=? "
                                      "WHERE id=?");
            auto open = orv::prepareStatement(
                db,
                "INSERT INTO events(printerId,source,key,message,severity,firstSeen,lastSeen) "
                "VALUES(?,?,?,?,?,?,?)");
            auto list = orv::prepareStatement(
                db,
                "SELECT id,key FROM events WHERE printerId=? AND source=? AND resolvedAt IS "
                "NULL");
            auto resolve = orv::prepareStatement(db, "UPDATE events SET resolvedAt=? WHERE id=?");
            for (int s = 0; s < 2; ++s) {
                const QString source = s == 0 ? QStringLiteral("bits") : QStringLiteral("alerts");
                QSet<QString> seen;
                for (const Condition& condition : sources[s]) {
                    seen.insert(condition.key);
                    // SQLite refuses new bindings on a statement that has been stepped and not
                    // reset, so each reused statement is reset before its values are bound.
                    orv::resetStatement(find);
                    orv::bindValue(find, 1, printerId);
                    orv::bindValue(find, 2, source);
                    orv::bindValue(find, 3, condition.key);
                    // A row means the event is already open: its last sighting, message and
                    // severity are renewed and firstSeen is left alone. Without a row a new event
                    // is opened.
                    if (orv::stepStatement(find)) {
                        const qlonglong id = sqlite3_column_int64(find.get(), 0);
                        orv::resetStatement(refresh);
                        orv::bindValue(refresh, 1, at);
                        orv::bindValue(refresh, 2, condition.message);
                        orv::bindValue(refresh, 3, condition.severity);
                        orv::bindValue(refresh, 4, id);
                        orv::stepStatement(refresh);
                    } else {
                        orv::resetStatement(open);
                        orv::bindValue(open, 1, printerId);
                        orv::bindValue(open, 2, source);
                        orv::bindValue(open, 3, condition.key);
                        orv::bindValue(open, 4, condition.message);
                        orv::bindValue(open, 5, condition.severity);
                        // A new event was first and last seen at the same moment, so the
                        // snapshot's time is bound twice.
                        orv::bindValue(open, 6, at);
                        orv::bindValue(open, 7, at);
                        orv::stepStatement(open);
                    }
                }
                // The ids are collected first and updated after the list has been read to its end,
                // because setting resolvedAt changes the very column the running query selects by.
                std::vector<qlonglong> gone;
                orv::resetStatement(list);
                orv::bindValue(list, 1, printerId);
                orv::bindValue(list, 2, source);
                while (orv::stepStatement(list)) {
                    // Open events whose key this snapshot did not bring are over. At sequence 1
                    // that includes alert:1.4:1103, which was there at sequence 0. Events opened
                    // just above are listed too, but their keys are in seen.
                    if (!seen.contains(orv::columnText(list, 1))) {
                        gone.push_back(sqlite3_column_int64(list.get(), 0));
                    }
                }
                for (const qlonglong id : gone) {
                    orv::resetStatement(resolve);
                    orv::bindValue(resolve, 1, at);
                    orv::bindValue(resolve, 2, id);
                    orv::stepStatement(resolve);
                }
            }
            auto store = orv::prepareStatement(db, "UPDATE printers SET latest=? WHERE id=?");
            // The same bytes are written twice, here as the printer's latest state and below as
            // the history row, so the JSON is serialised once for both.
            orv::bindUtf8(store, 1, latest);
            orv::bindValue(store, 2, printerId);
            orv::stepStatement(store);
            auto history = orv::prepareStatement(
                db, "INSERT INTO snapshots(printerId,observedAt,data) VALUES(?,?,?)");
            orv::bindValue(history, 1, printerId);
            orv::bindValue(history, 2, at);
            orv::bindUtf8(history, 3, latest);
            orv::stepStatement(history);
            auto journal = orv::prepareStatement(db,
                                                 "INSERT INTO forwarding_journal(batchId,queueId,"
                                                 "created,identity,payload) VALUES(?,?,?,?,?)");
            // Made anew for each iteration before the clock resumes, so every journal row has its
            // own batch id.
            orv::bindValue(journal, 1, batchId);
            orv::bindValue(journal, 2, QStringLiteral("queue-1"));
            orv::bindValue(journal, 3, at);
            orv::bindUtf8(journal, 4, identity);
            orv::bindUtf8(journal, 5, payload);
            orv::stepStatement(journal);
        });
    }
    // One item is one whole recording, as in the other two benchmarks, so the rates can be set
    // side by side.
    state.SetItemsProcessed(state.iterations());
}

// Wall-clock time, because a commit can wait for the disk and CPU time would leave that wait out.
// At least three seconds of it evens out single slow writes.
BENCHMARK(BM_RecordSnapshot)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_RequiredStatements)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_RawInsert)->MinTime(3.0)->UseRealTime();

}  // namespace
