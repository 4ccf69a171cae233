#pragma once

#include <functional>

#include <QJsonObject>
#include <QObject>
#include <QString>

#include "core/headers/result.h"

namespace orv {

class CloudTransport;

// Scheduled check-in and upload as the collector service drives them.
class SyncPart : public QObject {
    Q_OBJECT

public:
    using SettingsHandler = std::function<Result<QJsonObject>(const QJsonObject& remote)>;
    using Completion = std::function<void(Result<QJsonObject>)>;
    // Refreshes cloud printer support during a check-in; answers its completion once.
    using PrinterSupportHandler = std::function<void(Completion)>;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void reschedule() = 0;
    virtual void setSettingsHandler(SettingsHandler handler) = 0;
    virtual void setPrinterSupportHandler(PrinterSupportHandler handler) = 0;
    // Starts a contact now. done is called once: when the contact ends, or before syncNow
    // returns when the contact is refused at once.
    virtual void syncNow(Completion done) = 0;
    // Sends the update status when registered and active. A report equal to the last one the
    // cloud acknowledged is skipped, unless afterContact (the end of a successful contact) and at
    // least a second has passed since it.
    virtual void reportUpdateStatus(bool afterContact) = 0;
    // The update side's hooks; an empty function (and a null transport) removes them. A sync that
    // never contacts the cloud never calls them.
    using UpdateTargetHandler =
        std::function<void(const QJsonObject& target, const QJsonObject& binding)>;
    virtual void setUpdateTargetHandler(UpdateTargetHandler) {}
    virtual void setUpdateTargetResetHandler(std::function<void()>) {}
    // A null transport means the contact's own.
    virtual void setUpdateStatusSource(std::function<QJsonObject()>, std::function<QString()>,
                                       CloudTransport*) {}
    // A contact is running.
    virtual bool isSyncing() const = 0;
    // The last contact's error text, "" when none.
    virtual QString lastError() const = 0;

signals:
    void accessChanged();
    void stateChanged();
};

}  // namespace orv
