#pragma once

#include <functional>

#include <QJsonObject>
#include <QString>

#include "core/ipc_server.h"
#include "service/method_guards.h"

namespace orv {

class AutomaticPrinterSetup;
class CredentialStore;
class Monitor;
class RegistrationPart;
class Repository;

namespace email {
class Service;
}

// The printers.* methods and cloud.registerPrinter but for saving a printer, which stays with
// the service: every changing path ends there.
class PrinterMethods {
public:
    // The service's own steps these methods build on.
    struct Steps {
        // Saves a {"config", "credentials", "generation"} object as printers.save does.
        std::function<QJsonObject(const QJsonObject& params)> save;
        // The list's cut of a latest snapshot.
        std::function<QJsonObject(const QJsonObject& latest)> summary;
        // The per-printer gate.
        std::function<bool(const QString& printerId)> allows;
    };

    PrinterMethods(Repository& repository, CredentialStore& credentials,
                   AutomaticPrinterSetup& setup, Monitor& monitor, RegistrationPart& registration,
                   email::Service& email, IpcServer& ipc, MethodGuards guards, Steps steps);

    QJsonObject list(const QJsonObject& params);
    QJsonObject get(const QJsonObject& params);
    QJsonObject history(const QJsonObject& params) const;
    void detect(const QJsonObject& params, IpcServer::Reply reply);
    QJsonObject cancelDetection(const QJsonObject& params);
    QJsonObject addDetected(const QJsonObject& params);
    QJsonObject registerPrinter(const QJsonObject& params) const;
    QJsonObject rename(const QJsonObject& params);
    QJsonObject remove(const QJsonObject& params);
    QJsonObject refresh(const QJsonObject& params);

private:
    [[noreturn]] static void removed();
    QString credentialMode(const QString& printerId) const;
    QString credentialModeOf(const QString& reference) const;

    Repository& repository_;
    CredentialStore& credentials_;
    AutomaticPrinterSetup& setup_;
    Monitor& monitor_;
    RegistrationPart& registration_;
    email::Service& email_;
    IpcServer& ipc_;
    MethodGuards guards_;
    Steps steps_;
};

}  // namespace orv
