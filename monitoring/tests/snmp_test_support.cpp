/*
 * Runs one adapter request to completion inside a test, and builds and reads the JSON around it. A
 * test puts a configuration and credentials together, await() turns the callback into a returned
 * Outcome, and the section readers then pick one field out of its snapshot.
 */
#include "monitoring/tests/snmp_test_support.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "tests/support/peer_env.h"
#include "tests/support/wait.h"

void PrintTo(const QJsonObject& object, std::ostream* out) {
    *out << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// A JSON document holds an array or an object at the top, so a bare value is wrapped in a list: 5
// prints as [5].
void PrintTo(const QJsonValue& value, std::ostream* out) {
    *out << QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}

namespace orv::test {

Outcome await(PollingAdapter& adapter, const QJsonObject& config, const QJsonObject& credentials,
              int waitMs) {
    Outcome outcome;
    QElapsedTimer clock;
    clock.start();
    adapter.request(config, credentials, [&](Result<QJsonObject> result) {
        outcome.result = std::move(result);
        outcome.elapsedMs = clock.elapsed();
    });
    waitUntil([&] { return outcome.result.has_value(); }, waitMs);
    return outcome;
}

QJsonObject printerConfig(const QString& host, int port, const QString& version,
                          const QJsonObject& extra) {
    QJsonObject config{{"id", "printer-1"},
                       {"name", "Test printer"},
                       {"host", host},
                       {"port", port},
                       {"version", version}};
    // insert() replaces a key that is already present, so extra can also override a default such
    // as the port.
    for (auto it = extra.begin(); it != extra.end(); ++it) config.insert(it.key(), it.value());
    return config;
}

QJsonObject community(const QString& name, const QString& version) {
    return QJsonObject{{"version", version}, {"community", name}};
}

QString snmpsimHost() { return peerValue("snmpsim", "SNMPSIM_HOST"); }
int snmpsimPort() { return peerValue("snmpsim", "SNMPSIM_PORT").toInt(); }

QJsonValue sectionValue(const QJsonObject& snapshot, const QString& section) {
    QJsonObject object = snapshot;
    const QStringList path = section.split('.');
    // Stops before the last name: "a.b" enters a here and b below. A missing name gives an empty
    // object, so the result is then an undefined value.
    for (qsizetype i = 0; i + 1 < path.size(); ++i) object = object.value(path[i]).toObject();
    return object.value(path.last()).toObject().value("value");
}

QString availability(const QJsonObject& snapshot, const QString& section) {
    QJsonObject object = snapshot;
    const QStringList path = section.split('.');
    for (qsizetype i = 0; i + 1 < path.size(); ++i) object = object.value(path[i]).toObject();
    return object.value(path.last()).toObject().value("availability").toString();
}

}  // namespace orv::test
