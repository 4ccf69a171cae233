#include "service/storage_upkeep.h"

#include "email/service.h"
#include "storage/repository.h"

namespace orv {

StorageUpkeep::StorageUpkeep(Repository& repository, email::Service& email, QString& storageError,
                             Steps steps)
    : repository_(repository),
      email_(email),
      storageError_(storageError),
      steps_(std::move(steps)) {}

void StorageUpkeep::snapshotRecorded(const QJsonObject& snapshot) {
    const Result<QJsonObject> settings = repository_.settings();
    if (settings.ok()) {
        const QJsonValue low = settings.value().value("lowTonerPercent");
        const Result<bool> observed =
            email_.observeSnapshot(snapshot, low.isDouble() ? low.toInt() : 20);
        if (!observed.ok()) storageError_ = observed.error().code;
    }
    steps_.maintain();
    steps_.forwardSoon();
}

void StorageUpkeep::maintenanceTick() {
    steps_.maintain();
    const Result<QJsonObject> cleaned = repository_.cleanup(steps_.now());
    if (!cleaned.ok()) storageError_ = cleaned.error().code;
}

}  // namespace orv
