/*
 * Decides from the stored cloud state when the collector contacts the cloud and for what.
 * planNextSync picks a scheduled contact, a configuration check or nothing and starts it, while
 * reschedule sets the timer for the next look. In both, a retryAt text takes precedence over
 * nextSync. upgradeScheduler uses that precedence to pull old plans forward. The time of the next
 * configuration check is held in memory, apart from the stored plan.
 */
#include <algorithm>

#include <QTimeZone>

#include "cloud/sync/sync_impl.h"
#include "cloud/sync/upload_schedule.h"
#include "storage/cloud_store.h"

namespace orv {

namespace {

constexpr int kSchedulerVersion = 2;

enum class Plan { Nothing, ConfigurationCheck, ScheduledContact };

// Null, missing and non-string values read as empty text, so they count as not filled.
bool isFilledText(const QJsonValue& value) { return !value.toString().isEmpty(); }

// The collector uploaded on the schedule's local day of now, or later.
bool uploadedToday(const QDateTime& lastUpload, const QDateTime& now, const QJsonObject& schedule) {
    const QTimeZone zone(schedule.value("timezone").toString().toUtf8());
    // A schedule without a valid zone cannot plan anything; nextSyncTime says why.
    if (!zone.isValid()) return true;
    // Days are compared in the schedule's zone: an upload at 23:30 UTC on 1 May belongs to 2 May
    // in Berlin. An upload time ahead of now also counts as today.
    return lastUpload.toTimeZone(zone).date() >= now.toTimeZone(zone).date();
}

// A due time already past gives 1 s instead of a negative delay. A distant one gives 60 s, so the
// state and the clock are looked at again within a minute.
qint64 clampedDelay(const QDateTime& now, const QDateTime& due) {
    return std::clamp<qint64>(now.msecsTo(due), 1'000, 60'000);
}

}  // namespace

void Sync::planNextSync(Completion done) {
    Impl& d = *impl;
    d.checkClock();
    const Result<QJsonObject> read = d.cloud.state();
    if (!read.ok()) {
        if (done) done(read.error());
        return;
    }
    Plan plan = Plan::Nothing;
    try {
        QJsonObject state = read.value();
        const QDateTime now = d.now();
        // A check waits while another contact runs, and before the sync has been started.
        const bool checkDue = d.started && !d.running && d.nextConfigurationCheck.isValid() &&
                              d.nextConfigurationCheck <= now;
        if (state.value("enabled").toBool()) {
            const bool retrying = state.value("retryAt").isString();
            const QDateTime due =
                parseUtcText(state.value(retrying ? "retryAt" : "nextSync").toString());
            const QDateTime lastUpload = parseUtcText(state.value("lastUpload").toString());
            const QJsonObject schedule = state.value("schedule").toObject();
            // A missing or unreadable due time never starts a scheduled contact, but a due
            // configuration check can still go out.
            if (!due.isValid() || due > now) {
                if (checkDue) plan = Plan::ConfigurationCheck;
            } else if (!retrying && lastUpload.isValid() &&
                       uploadedToday(lastUpload, now, schedule)) {
                // One scheduled upload a day: the plan moves to the next allowed day.
                state["nextSync"] =
                    utcText(unwrap(nextSyncTime(now, schedule, lastUpload, d.random())));
                d.save(state);
            } else {
                // A retry gets here even on a day that already had an upload; the daily limit
                // applies only to nextSync.
                plan = Plan::ScheduledContact;
            }
        } else if (state.value("updateTargetSignedOut") != QJsonValue(true) &&
                   isFilledText(state.value("collectorId")) &&
                   isFilledText(state.value("credentialRef")) && checkDue) {
            // Switched off but registered: the cloud still hears from the collector.
            plan = Plan::ConfigurationCheck;
        }
    } catch (const Error& error) {
        if (done) done(error);
        return;
    } catch (...) {
        if (done) done(Error{"cloud-sync", "Cloud sync failed"});
        return;
    }
    // The contact starts outside the try block, so an exception from begin is not mistaken for a
    // planning error and done is not called for it here.
    switch (plan) {
        case Plan::ConfigurationCheck:
            return d.begin(std::move(done), true);
        case Plan::ScheduledContact:
            return d.begin(std::move(done), false);
        case Plan::Nothing:
            if (done) done(QJsonObject{{"skipped", true}});
            return;
    }
}

void Sync::reschedule() {
    Impl& d = *impl;
    if (!d.started) return;
    d.checkClock();
    // This pace stays when the state can't be read, a contact is running, or sync is off, revoked
    // or waiting for a new sign-in.
    qint64 delay = 60'000;
    const Result<QJsonObject> read = d.cloud.state();
    if (read.ok() && !d.running) {
        const QJsonObject& state = read.value();
        if (state.value("enabled").toBool() &&
            state.value("accessState") != QJsonValue("reauth-required") &&
            state.value("status") != QJsonValue("revoked")) {
            const QDateTime now = d.now();
            const bool retrying = state.value("retryAt").isString();
            const QDateTime due =
                parseUtcText(state.value(retrying ? "retryAt" : "nextSync").toString());
            if (due.isValid()) delay = clampedDelay(now, due);
            // The earlier of the two due times decides the delay.
            if (d.nextConfigurationCheck.isValid()) {
                delay = std::min(delay, clampedDelay(now, d.nextConfigurationCheck));
            }
        }
    }
    d.syncTimer.start(int(delay));
}

// Acts once per scheduler version, because the version is saved together with the new retry time.
void Sync::Impl::upgradeScheduler() {
    QJsonObject stored = state();
    if (stored.value("enabled").toBool() && stored.value("status") == QJsonValue("active") &&
        stored.value("accessState") != QJsonValue("reauth-required") &&
        isFilledText(stored.value("collectorId")) &&
        stored.value("schedulerVersion").toInteger(0) < kSchedulerVersion) {
        // Plans made by older rules may lie far ahead: contact the cloud at once instead.
        stored["schedulerVersion"] = kSchedulerVersion;
        // A retry time of now outranks nextSync and passes the daily limit, so the next planning
        // run finds the contact due.
        stored["retryAt"] = utcText(now());
        save(stored);
    }
}

}  // namespace orv
