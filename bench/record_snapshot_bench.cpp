// Snapshot recording against a plain one-row insert of the same JSON, in the same schema and at
// the same synchronous setting. Run from the build tree: the databases go below the current
// directory, so the disk that is measured is a real one.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "core/sqlite.h"
#include "storage/repository.h"

namespace {

QJsonObject section(const QJsonValue& value, const QString& at) {
    return {{"value", value}, {"observedAt", at}, {"availability", "available"}};
}

// A colour office printer as polled: twelve supplies, two markers, a few active conditions.
QJsonObject snapshot(qint64 sequence) {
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
    if (sequence % 3 == 0) {
        bits.append(QJsonObject{
            {"key", "bits:1:9"}, {"message", "Input tray missing"}, {"severity", "warning"}});
    }
    QJsonArray alerts;
    for (int i = 0; i < 12; ++i) {
        if ((sequence + i) % 4 == 0) continue;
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

const QJsonObject kRegistration{{"identity", QJsonObject{{"version", 1},
                                                         {"serverId", "server-1"},
                                                         {"customerId", "customer-1"},
                                                         {"collectorId", "collector-1"},
                                                         {"keyId", "key-1"}}},
                                {"queueId", "queue-1"},
                                {"serverPrinterId", "cloud-printer-9"}};

QString benchDirectory() { return QDir::currentPath() + "/record-bench-XXXXXX"; }

void BM_RecordSnapshot(benchmark::State& state) {
    umask(077);
    QTemporaryDir dir(benchDirectory());
    orv::Repository repository(dir.filePath("printers.sqlite"));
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
    qint64 sequence = 0;
    qint64 bytes = 0;
    for (auto _ : state) {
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
    state.counters["snapshotBytes"] = benchmark::Counter(double(bytes) / double(sequence));
}

// The floor: one INSERT of the same compact JSON per write transaction, nothing else.
void BM_RawInsert(benchmark::State& state) {
    umask(077);
    QTemporaryDir dir(benchDirectory());
    const QString path = dir.filePath("printers.sqlite");
    { orv::Repository schema(path); }
    auto connection = orv::openDatabase(path, false);
    orv::executeSql(connection.get(), "INSERT INTO printers(id,config) VALUES('p1','{}')");
    qint64 sequence = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QJsonObject next = snapshot(sequence++);
        const QString text = orv::compactJsonText(next);
        const QString at = next["attemptedAt"].toString();
        state.ResumeTiming();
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

BENCHMARK(BM_RecordSnapshot)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_RawInsert)->MinTime(3.0)->UseRealTime();

}  // namespace
