#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include "core/clock.h"
#include "core/headers/result.h"

class QNetworkAccessManager;

namespace orv {

class CredentialStore;
class PollingAdapter;
class PrinterSupportService;
class Repository;

// Turns a printer address into a ready printer configuration: finds SNMP access the printer
// answers, reads what it is, matches its printer-support profile, takes one preview reading and
// keeps the outcome for a while so the printer can be added without further input. Main thread.
class AutomaticPrinterSetup : public QObject {
    Q_OBJECT

public:
    using Completion = std::function<void(Result<QJsonObject>)>;

    // The product's time limits; tests shorten them.
    struct Timing {
        std::chrono::milliseconds detectionLimit{20000};
        std::chrono::milliseconds keptFor{300000};
        std::chrono::milliseconds wakeLimit{2000};
        std::chrono::milliseconds busyRetry{100};
    };

    // Without a network manager one without proxy is made on the first wake request.
    AutomaticPrinterSetup(PollingAdapter& adapter, const Repository& repository,
                          const CredentialStore& credentials, PrinterSupportService& support,
                          Clock clock, QObject* parent = nullptr,
                          QNetworkAccessManager* network = nullptr);
    // Every open completion receives "cancelled".
    ~AutomaticPrinterSetup() override;

    void setTiming(const Timing& timing);

    // Request {"host", "requestId", "generation", "printerId"?, "wakeHttps"?}; the completion gets
    // the detection summary or an error, possibly before detect returns.
    void detect(const QJsonObject& request, Completion completion);
    // Ends the running detection of the id with "cancelled" and drops what it produced.
    void cancel(const QString& requestId);
    void cancelAll();
    // {"config", "credentials"} of a kept detection, which is removed: each can be taken once.
    Result<QJsonObject> takeDetection(const QString& detectionId, const QString& host,
                                      qint64 generation);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
