/*
 * Switches uploading on or off and stores the schedule, planning the next upload anew only where
 * needed. The schedule is normalized and the customer-managed case refused before anything is
 * saved.
 */
#include "cloud/registration/registration_manager_impl.h"
#include "cloud/sync/upload_schedule.h"
#include "core/headers/guard.h"
#include "storage/cloud_store.h"

namespace orv {

namespace {

bool isTrue(const QJsonValue& value) { return value.isBool() && value.toBool(); }

}  // namespace

Result<QJsonObject> RegistrationManager::configure(bool enabled, const QJsonObject& schedule) {
    return guardStorage([&]() -> QJsonObject {
        Impl& self = *impl;
        // The flag is only read here, not taken.
        if (self.busy) throw Error{"busy", "Cloud setup is running"};
        const QJsonObject normalized = unwrap(normalizeSchedule(schedule));
        if (isTrue(unwrap(self.cloud.state()).value("customerScheduleManaged"))) {
            throw Error{"managed-schedule",
                        "Edit the shared upload schedule on the customer page in cloud"};
        }
        QJsonObject stored = unwrap(self.cloud.state());
        // Switching on needs stored credentials that match the state; switching off works without
        // them.
        if (enabled) (void)unwrap(credentials());
        const QJsonValue nextSync = stored.value("nextSync");
        // Switching on and off under the same schedule keeps the planned time.
        const bool replan = stored.value("schedule") != QJsonValue(normalized) ||
                            nextSync.isNull() || nextSync.isUndefined();
        stored["enabled"] = enabled;
        stored["schedule"] = normalized;
        // plannedNextSync reads the schedule from stored, so the new one must already be in place.
        if (replan) stored["nextSync"] = plannedNextSync(stored, self.clock(), self.random());
        (void)unwrap(self.cloud.saveState(stored));
        // The grant follows the switch.
        syncPrinterSupport();
        return state();
    });
}

}  // namespace orv
