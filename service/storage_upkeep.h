#pragma once

#include <functional>

#include <QJsonObject>
#include <QString>

namespace orv {

class Repository;
struct RecordedReading;

namespace email {
class Service;
}

// The service's steps around its storage that no method asks for: after each recorded snapshot
// and at each maintenance tick. Failures become the service's storage error.
class StorageUpkeep {
public:
    struct Steps {
        // The storage maintenance step.
        std::function<void()> maintain;
        // Arms the forwarding step unless it is already due.
        std::function<void()> forwardSoon;
        // The stored time text of now.
        std::function<QString()> now;
    };

    StorageUpkeep(Repository& repository, email::Service& email, QString& storageError,
                  Steps steps);

    // reading: what the monitor's record step already read for this snapshot, or null, when the
    // settings are read here.
    void snapshotRecorded(const QJsonObject& snapshot, const RecordedReading* reading);
    void maintenanceTick();

private:
    Repository& repository_;
    email::Service& email_;
    QString& storageError_;
    Steps steps_;
};

}  // namespace orv
