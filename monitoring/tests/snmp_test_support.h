#pragma once

#include <optional>
#include <ostream>

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"
#include "monitoring/polling_adapter.h"

// Readable failure messages for JSON values.
void PrintTo(const QJsonObject& object, std::ostream* out);
void PrintTo(const QJsonValue& value, std::ostream* out);

namespace orv::test {

// One result of an adapter request, with the time it took.
struct Outcome {
    std::optional<Result<QJsonObject>> result;
    qint64 elapsedMs = 0;
    bool ok() const { return result && result->ok(); }
    const QJsonObject& snapshot() const { return result->value(); }
    // Without a result: an error that says so, for the failure message.
    const Error& error() const {
        static const Error unanswered{"test-wait", "no completion within the wait"};
        return result ? result->error() : unanswered;
    }
};

// Sends one request and runs the event loop until its completion has been called (or
// `waitMs` passed, leaving `result` empty).
Outcome await(PollingAdapter& adapter, const QJsonObject& config, const QJsonObject& credentials,
              int waitMs = 10000);

// A printer configuration for `host`:`port` over SNMP `version`, with `extra` keys merged in.
QJsonObject printerConfig(const QString& host, int port, const QString& version = "2c",
                          const QJsonObject& extra = {});

QJsonObject community(const QString& name, const QString& version = "2c");

// The snmpsim peer's endpoint.
QString snmpsimHost();
int snmpsimPort();

// A section's "value", for short assertions.
QJsonValue sectionValue(const QJsonObject& snapshot, const QString& section);
QString availability(const QJsonObject& snapshot, const QString& section);

}  // namespace orv::test
