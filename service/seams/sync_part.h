#pragma once

#include <functional>

#include <QJsonObject>
#include <QObject>

#include "core/result.h"

namespace orv {

// Scheduled check-in and upload as the collector service drives them.
class SyncPart : public QObject {
    Q_OBJECT

public:
    using SettingsHandler = std::function<Result<QJsonObject>(const QJsonObject& remote)>;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void reschedule() = 0;
    virtual void setSettingsHandler(SettingsHandler handler) = 0;
    // A contact is running.
    virtual bool isSyncing() const = 0;
    // The last contact's error text, "" when none.
    virtual QString lastError() const = 0;

signals:
    void accessChanged();
    void stateChanged();
};

}  // namespace orv
