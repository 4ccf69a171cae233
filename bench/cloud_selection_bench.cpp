// The cloud page's stored-selection summary with 1,000 stored bindings and printers (the most
// cloud.enroll takes) and a table of 1,000 local printers: the page's steps (names gathered from
// the table, the summary and entries, the list filled) beside filling a plain QListWidget with
// 1,000 strings; and, for scale, the same names found by searching every stored printer and table
// row for each binding. Offscreen.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QJsonArray>
#include <QListWidget>
#include <QTableWidget>

#include "settings-ui/cloud_saved_selection.h"

namespace {

constexpr int kCount = 1000;

QJsonObject storedState() {
    QJsonArray bindings;
    QJsonArray printers;
    for (int i = 0; i < kCount; ++i) {
        const QString id = QStringLiteral("printer-%1").arg(i, 4, 10, QChar('0'));
        bindings.append(QJsonObject{
            {"localPrinterId", id},
            {"printerId", QStringLiteral("sp%1").arg(i)},
            {"identity", QStringLiteral("10.0.%1.%2:161:2c").arg(i / 250).arg(1 + i % 250)}});
        printers.append(
            QJsonObject{{"localPrinterId", id}, {"name", QStringLiteral("Stored %1").arg(i)}});
    }
    return {{"customerId", "c1"},
            {"selectionCustomerName", "Acme"},
            {"selectionUsername", "u"},
            {"selectionSavedAt", "2026-03-02T09:15:00.000Z"},
            {"schedule", QJsonObject{{"timezone", "Europe/Berlin"}}},
            {"bindings", bindings},
            {"selectionPrinters", printers}};
}

// The printer table as the page fills it: the name with the id as data, and the address.
void fillTable(QTableWidget& table) {
    table.setColumnCount(2);
    table.setRowCount(kCount);
    for (int i = 0; i < kCount; ++i) {
        auto* name = new QTableWidgetItem(QStringLiteral("Printer %1").arg(i));
        name->setData(Qt::UserRole, QStringLiteral("printer-%1").arg(i, 4, 10, QChar('0')));
        table.setItem(i, 0, name);
        table.setItem(i, 1, new QTableWidgetItem(QStringLiteral("10.0.0.1")));
    }
}

QList<QPair<QString, QString>> tableRows(const QTableWidget& table) {
    QList<QPair<QString, QString>> rows;
    rows.reserve(table.rowCount());
    for (int row = 0; row < table.rowCount(); ++row) {
        const QTableWidgetItem* item = table.item(row, 0);
        rows.append({item->data(Qt::UserRole).toString(), item->text()});
    }
    return rows;
}

void BM_ShowSavedSelection1000(benchmark::State& state) {
    const QJsonObject stored = storedState();
    QTableWidget table;
    fillTable(table);
    QListWidget list;
    list.show();
    for (auto _ : state) {
        list.clear();
        const orv::SavedSelection saved = orv::savedSelection(stored, QString(), tableRows(table));
        list.addItems(saved.printers);
        benchmark::DoNotOptimize(saved.summary.size());
    }
}

void BM_PlainListWidget1000(benchmark::State& state) {
    QStringList entries;
    for (int i = 0; i < kCount; ++i)
        entries << QStringLiteral("Printer %1 · 10.0.0.1:161:2c").arg(i);
    QListWidget list;
    list.show();
    for (auto _ : state) {
        list.clear();
        list.addItems(entries);
    }
}

// Every binding's name found by going through every stored printer and every table row.
void BM_NameSearchPerBinding1000(benchmark::State& state) {
    const QJsonObject stored = storedState();
    QTableWidget table;
    fillTable(table);
    QListWidget list;
    list.show();
    for (auto _ : state) {
        list.clear();
        const QJsonArray printers = stored.value("selectionPrinters").toArray();
        QStringList entries;
        for (const QJsonValue& value : stored.value("bindings").toArray()) {
            const QJsonObject binding = value.toObject();
            const QString id = binding.value("localPrinterId").toString();
            QString shown = id;
            for (const QJsonValue& printer : printers) {
                if (printer.toObject().value("localPrinterId").toString() == id)
                    shown = printer.toObject().value("name").toString();
            }
            for (int row = 0; row < table.rowCount(); ++row) {
                if (table.item(row, 0)->data(Qt::UserRole).toString() == id)
                    shown = table.item(row, 0)->text();
            }
            entries << shown + " · " + binding.value("identity").toString();
        }
        list.addItems(entries);
    }
}

BENCHMARK(BM_ShowSavedSelection1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainListWidget1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NameSearchPerBinding1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
