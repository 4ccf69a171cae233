/*
 * Runs the storage work that follows each recorded snapshot and each maintenance tick. The actual
 * maintenance, forwarding and clock are callables supplied by the service, and error codes are
 * written straight into the service's own variable.
 */
#include "service/storage_upkeep.h"

#include "email/service.h"
#include "monitoring/monitor.h"
#include "storage/repository.h"

namespace orv {

StorageUpkeep::StorageUpkeep(Repository& repository, email::Service& email, QString& storageError,
                             Steps steps)
    : repository_(repository),
      email_(email),
      storageError_(storageError),
      steps_(std::move(steps)) {}

void StorageUpkeep::snapshotRecorded(const QJsonObject& snapshot, const RecordedReading* reading) {
    // A reading without settings is treated like no reading: the settings are then fetched from
    // the repository.
    const bool shared = reading != nullptr && reading->settings.has_value();
    const Result<QJsonObject> settings =
        shared ? Result<QJsonObject>(*reading->settings) : repository_.settings();
    if (settings.ok()) {
        // E-mail's own reading of the threshold, from the same settings.
        const QJsonValue low = settings.value().value("lowTonerPercent");
        // A missing or non-numeric threshold means 20 percent.
        const int lowTonerPercent = low.isDouble() ? low.toInt() : 20;
        const Result<bool> observed =
            shared ? email_.observeSnapshot(snapshot, lowTonerPercent, reading->config)
                   : email_.observeSnapshot(snapshot, lowTonerPercent);
        if (!observed.ok()) storageError_ = observed.error().code;
    }
    // These steps run even if the e-mail observation failed, and maintenance comes before
    // forwarding is armed.
    steps_.maintain();
    steps_.forwardSoon();
}

void StorageUpkeep::maintenanceTick() {
    steps_.maintain();
    // Removal of old data follows the trimming and takes the current time as stored text.
    const Result<QJsonObject> cleaned = repository_.cleanup(steps_.now());
    if (!cleaned.ok()) storageError_ = cleaned.error().code;
}

}  // namespace orv
