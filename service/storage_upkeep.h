#pragma once

#include <functional>

#include <QJsonObject>
#include <QString>

namespace orv {

class Repository;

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

    void snapshotRecorded(const QJsonObject& snapshot);
    void maintenanceTick();

private:
    Repository& repository_;
    email::Service& email_;
    QString& storageError_;
    Steps steps_;
};

}  // namespace orv
