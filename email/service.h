#pragma once

#include <functional>
#include <memory>

#include <QDateTime>
#include <QJsonObject>
#include <QObject>

#include "core/clock.h"
#include "core/credential_store.h"
#include "core/headers/result.h"
#include "core/ipc_server.h"
#include "storage/repository.h"

namespace orv::email {

// The e-mail subsystem towards the collector: owns the store, the renderer, the SMTP client and
// the dispatcher, serves the email.* methods and broadcasts email.changed. Main thread only.
class Service : public QObject {
    Q_OBJECT

public:
    // With an empty id: whether monitoring is allowed at all; with an id: for that printer.
    using CanMonitor = std::function<bool(const QString& printerId)>;
    using Clock = orv::Clock;

    struct Options {
        QString rendererProgram;  // empty: orv-email-render beside the running executable
    };

    // Throws the store's database error when printers.sqlite cannot be opened.
    Service(Repository& repository, CredentialStore& credentials, IpcServer& ipc,
            CanMonitor canMonitor, Clock clock, QObject* parent = nullptr);
    Service(Repository& repository, CredentialStore& credentials, IpcServer& ipc,
            CanMonitor canMonitor, Clock clock, Options options, QObject* parent);
    ~Service() override;

    void start();
    void stop();
    void refreshAccess();
    void removePrinter(const QString& printerId);
    // True when conditions were selected for notification.
    Result<bool> observeSnapshot(const QJsonObject& snapshot, int lowTonerPercent);
    // The same with the printer's stored configuration already read by the caller in this
    // event-loop turn ({} for a printer that no longer exists).
    Result<bool> observeSnapshot(const QJsonObject& snapshot, int lowTonerPercent,
                                 const QJsonObject& printerConfig);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::email
