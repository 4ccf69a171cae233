/*
 * Builds the JSON records that the storage tests feed to the repository and runs SQL on a database
 * from outside it. The sample snapshot is put together from available and unavailable, which give
 * a reading its common shape, and callers replace the parts they need to vary. Printer configs and
 * the registration go into the repository's save and record calls. The SQL helper starts a
 * separate sqlite3 process, so it sees what has been committed to the file and not the state of an
 * open connection.
 */
#include <gtest/gtest.h>

#include "storage/tests/repository_fixture.h"

#include <QJsonDocument>
#include <QProcess>

namespace orv::test {

// An empty array is still an available value: the device was read and had nothing to report.
QJsonObject available(const QJsonValue& value, const QString& observedAt) {
    return {{"value", value}, {"observedAt", observedAt}, {"availability", "available"}};
}

// Value and time are both null, since nothing was observed. The reason is left to the caller, such
// as "unsupported".
QJsonObject unavailable(const QString& availability) {
    return {{"value", QJsonValue::Null},
            {"observedAt", QJsonValue::Null},
            {"availability", availability}};
}

// Every available reading takes attemptedAt as its observation time, so one argument moves the
// whole snapshot in time.
QJsonObject sampleSnapshot(const QString& printerId, const QString& attemptedAt) {
    // The figures agree with each other: level 40 of capacity 100 is 40 percent. Change them
    // together.
    const QJsonArray supplies{QJsonObject{{"index", "1.1"},
                                          {"description", "Black Toner"},
                                          {"type", 3},
                                          {"level", 40},
                                          {"capacity", 100},
                                          {"percent", 40}}};
    const QJsonArray counters{
        QJsonObject{{"index", "1.1"}, {"value", 12345}, {"unit", "impressions"}}};
    // Repeats the value and unit of counter 1.1, which countSources names as the origin of the
    // mono and total counts. Color is unsupported and so has no source.
    const QJsonObject count{{"value", 12345}, {"unit", "impressions"}};
    return {{"printerId", printerId},
            {"attemptedAt", attemptedAt},
            {"reachable", true},
            {"counterProfile", "[\"192.0.2.10\",161,{}]"},
            {"model", available("Office Laser 400", attemptedAt)},
            {"serial", available("SN-0001", attemptedAt)},
            {"supplies", available(supplies, attemptedAt)},
            {"counters", available(counters, attemptedAt)},
            {"status", available("Idle", attemptedAt)},
            {"errors", QJsonObject{{"bits", available(QJsonArray(), attemptedAt)},
                                   {"alerts", available(QJsonArray(), attemptedAt)}}},
            {"printCounts", QJsonObject{{"color", unavailable("unsupported")},
                                        {"mono", available(count, attemptedAt)},
                                        {"total", available(count, attemptedAt)}}},
            {"countSources", QJsonObject{{"mono", "marker:1.1"}, {"total", "marker:1.1"}}},
            {"diagnostics", QJsonArray{"Local remark"}}};
}

QJsonObject errorEntry(const QString& key, const QString& message, const QString& severity) {
    return {{"key", key}, {"message", message}, {"severity", severity}};
}

// Nothing is checked or trimmed here, so tests can pass padded hosts or port 0 and see how the
// repository deals with them.
QJsonObject printerConfig(const QString& id, const QString& host, const QJsonValue& port) {
    return {
        {"id", id}, {"name", "Printer " + id}, {"host", host}, {"port", port}, {"version", "2c"}};
}

QJsonObject sampleRegistration() {
    return {{"identity", QJsonObject{{"version", 1},
                                     {"serverId", "server-1"},
                                     {"customerId", "customer-1"},
                                     {"collectorId", "collector-1"},
                                     {"keyId", "key-1"}}},
            {"queueId", "queue-1"},
            {"serverPrinterId", "cloud-printer-9"}};
}

// The statement goes to sqlite3 as a single argument without a command shell in between, so only
// SQL quoting matters.
QString sqliteShell(const QString& path, const QString& sql) {
    QProcess shell;
    shell.start("/usr/bin/sqlite3", {"-batch", "-noheader", path, sql});
    // A program that does not start also ends up here. The failure is recorded without stopping
    // the test, and the caller still gets whatever was printed.
    if (!shell.waitForFinished(10000) || shell.exitCode() != 0) {
        ADD_FAILURE() << "sqlite3 failed: " << shell.readAllStandardError().toStdString();
    }
    // Trimming removes the final newline, but also spaces at either end of the result. Several
    // rows stay separated by newlines.
    return QString::fromUtf8(shell.readAllStandardOutput()).trimmed();
}

}  // namespace orv::test
