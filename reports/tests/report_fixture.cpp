/*
 * Fills a throwaway SQLite database for report tests and builds the JSON states stored in it. The
 * constructor lets Repository set up the schema first, then the add and set methods write rows
 * through one shared connection that db() opens on first use. JSON objects go in as compact text.
 * The two free functions start from sampleSnapshot and replace only the members the report tests
 * depend on.
 */
#include "reports/tests/report_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "core/sqlite.h"
#include "storage/repository.h"

namespace orv::test {

// The Repository lives only for this statement, so it is gone before db() opens the fixture's own
// connection.
ReportDatabase::ReportDatabase() { Repository schema(path()); }

sqlite3* ReportDatabase::db() {
    if (!connection_) {
        connection_ = openDatabase(path(), false);
        // Rows need not survive a power loss here, so SQLite is told not to wait for the disk
        // after each write.
        executeSql(connection_.get(), "PRAGMA synchronous=OFF");
    }
    return connection_.get();
}

void ReportDatabase::execute(const QString& sql) { executeSql(db(), sql.toUtf8().constData()); }

void ReportDatabase::addPrinter(const QJsonObject& config, const QJsonObject& latest) {
    StatementOwner insert =
        prepareStatement(db(), "INSERT INTO printers(id,config,latest) VALUES(?,?,?)");
    bindValue(insert, 1, config.value("id").toString());
    bindValue(insert, 2, compactJsonText(config));
    bindValue(insert, 3, latest.isEmpty() ? QVariant() : QVariant(compactJsonText(latest)));
    stepStatement(insert);
}

void ReportDatabase::addEvent(const QString& printerId, const QString& message,
                              const QString& severity, const QString& seen, bool resolved) {
    StatementOwner insert = prepareStatement(
        db(),
        "INSERT INTO events(printerId,source,key,message,severity,firstSeen,lastSeen,resolvedAt) "
        "VALUES(?,'bits',?,?,?,?,?,?)");
    bindValue(insert, 1, printerId);
    bindValue(insert, 2, message);
    // The message also serves as the key, so two events with the same text share a key.
    bindValue(insert, 3, message);
    bindValue(insert, 4, severity);
    bindValue(insert, 5, seen);
    bindValue(insert, 6, seen);
    // A resolved event ends at the moment it was seen; an open one stores NULL.
    bindValue(insert, 7, resolved ? QVariant(seen) : QVariant());
    stepStatement(insert);
}

void ReportDatabase::setSettings(const QJsonObject& settings) {
    // The fixed id 1 keeps a single settings row, so a second call replaces the first.
    StatementOwner insert =
        prepareStatement(db(), "INSERT OR REPLACE INTO settings(id,value) VALUES(1,?)");
    bindValue(insert, 1, compactJsonText(settings));
    stepStatement(insert);
}

void ReportDatabase::addSnapshot(const QString& printerId, const QString& observedAt,
                                 const QJsonObject& data) {
    StatementOwner insert =
        prepareStatement(db(), "INSERT INTO snapshots(printerId,observedAt,data) VALUES(?,?,?)");
    bindValue(insert, 1, printerId);
    bindValue(insert, 2, observedAt);
    bindValue(insert, 3, compactJsonText(data));
    stepStatement(insert);
}

QJsonObject countSnapshot(const QString& printerId, const QString& at, qint64 total,
                          const QString& readAt) {
    const QString read = readAt.isEmpty() ? at : readAt;
    QJsonObject snapshot = sampleSnapshot(printerId, at);
    snapshot["printCounts"] = QJsonObject{
        {"color", unavailable("unsupported")},
        {"mono", unavailable("unsupported")},
        {"total", available(QJsonObject{{"value", total}, {"unit", "impressions"}}, read)}};
    // The source stays the same from snapshot to snapshot, so a test that wants a source change
    // must alter it itself.
    snapshot["countSources"] = QJsonObject{{"total", "marker:1.1"}};
    return snapshot;
}

QJsonObject latestState(const QJsonArray& bits, const QJsonArray& supplies) {
    const QString at = "2026-03-01T10:00:00.000Z";
    QJsonObject latest = sampleSnapshot("p1", at);
    latest["errors"] =
        QJsonObject{{"bits", available(bits, at)}, {"alerts", available(QJsonArray(), at)}};
    latest["supplies"] = available(supplies, at);
    return latest;
}

}  // namespace orv::test
