#pragma once

#include <QJsonObject>
#include <QString>

namespace orv {

// What the cloud page's status area and its schedule button say of a cloud.state reply.
struct CloudStatusTexts {
    QString status;
    QString nextSync;
    QString lastUpload;
    QString lastAttempt;
    QString queue;
    // The schedule is the customer's, set on the server: the editor is locked.
    bool scheduleManaged = false;
    QString saveSchedule;
};

// Times in the zone of the state's schedule (the system's when it names none or an unknown one).
CloudStatusTexts cloudStatusTexts(const QJsonObject& state);

}  // namespace orv
