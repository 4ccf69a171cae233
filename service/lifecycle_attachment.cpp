/*
 * Joins the collector service to the lifecycle by signals: raised alerts go out to be shown, while
 * refresh, resume and clock signals come in and drive the monitor and the sync.
 */
#include "seams/sync_part.h"
#include "service/collector_service_impl.h"
#include "service/lifecycle.h"

namespace orv {

// Each connection ends with whichever of the two objects goes first.
void CollectorService::attachLifecycle(Lifecycle* lifecycle) {
    Impl& d = *impl_;
    d.lifecycle = lifecycle;
    if (!lifecycle) return;
    connect(d.monitor.get(), &Monitor::alertsRaised, lifecycle, &Lifecycle::notify);
    connect(lifecycle, &Lifecycle::refreshRequested, this, [&d] { d.monitor->refresh(QString()); });
    connect(lifecycle, &Lifecycle::resumed, this, [&d] {
        if (!d.started) return;
        d.sync->reschedule();
        d.monitor->refresh(QString());
    });
    connect(lifecycle, &Lifecycle::clockChanged, this, [&d] {
        // Unlike a resume, a clock step moves only the schedule.
        if (d.started) d.sync->reschedule();
    });
}

}  // namespace orv
