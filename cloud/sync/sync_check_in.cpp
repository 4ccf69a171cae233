/*
 * Turns the cloud's answer to a check-in into stored state and decides how the contact goes on.
 * applyCheckIn() validates the answer, sets an update target aside, applies newer settings, saves
 * the schedule with the next sync time and acknowledges the revisions. Once that is answered,
 * applyStatus() stores the access state and either begins the upload or finishes the contact. A
 * suspended or revoked collector goes to applyStatus() directly, without an acknowledgement. Bad
 * answers and failed store calls are thrown to the step that runs this code.
 */
#include <optional>

#include <QJsonDocument>
#include <QPointer>

#include "cloud/sync/sync_impl.h"
#include "cloud/sync/upload_schedule.h"
#include "cloud/sync/upload_window.h"
#include "seams/registration_part.h"

namespace orv {

namespace {

const QString kAcknowledgement = QStringLiteral("/api/collectors/configuration/ack");
constexpr qsizetype kMaxRejection = 500;
// Counted in bytes of compact JSON, not in characters; a target of exactly this size is still
// accepted.
constexpr qsizetype kMaxUpdateTarget = 4096;

[[noreturn]] void invalidStatus() {
    throwError("invalid-response", "Invalid collector status response");
}

// A revision as an integer: 0 when absent or not a whole number.
qint64 revisionOf(const QJsonValue& value) { return value.isDouble() ? value.toInteger(0) : 0; }

// At most kMaxRejection UTF-16 units, never half of a surrogate pair.
QString rejectionText(const QString& message) {
    if (message.size() <= kMaxRejection) return message;
    qsizetype length = kMaxRejection;
    // With a high surrogate at index 499 its partner at 500 would be cut off, so the text ends
    // after 499 units.
    if (message.at(length - 1).isHighSurrogate()) --length;
    return message.left(length);
}

qsizetype compactSize(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).size();
}

}  // namespace

void Sync::applyCheckIn(const QJsonObject& answer) {
    Impl& d = *impl;
    const QJsonValue statusValue = answer.value("status");
    const QString status = statusValue.toString();
    if (!statusValue.isString() ||
        (status != QLatin1String("active") && status != QLatin1String("suspended") &&
         status != QLatin1String("revoked"))) {
        invalidStatus();
    }
    if (status != QLatin1String("active")) {
        d.withdrawUpdateTarget();
        d.applyStatus(status, false, false);
        return;
    }
    // An active collector without its configuration: nothing of the answer can be trusted.
    if (!answer.value("configuration").isObject()) invalidStatus();
    const QJsonObject configuration = answer.value("configuration").toObject();
    QJsonObject state = d.state();
    // A missing schedule is normalized as an empty object. A refused one throws here, before
    // settings are applied or state is saved.
    const QJsonObject schedule =
        unwrap(normalizeSchedule(configuration.value("schedule").toObject()));
    const QJsonValue settingsValue = configuration.value("settings");
    const QJsonObject settings =
        settingsValue.isObject() ? settingsValue.toObject() : QJsonObject();

    const bool clockWentBack = d.checkClock();
    const QJsonValue target = configuration.value("updateTarget");
    // If one condition fails, the earlier target is withdrawn too, so an answer without a target
    // cancels the one before it.
    if (!clockWentBack && target.isObject() && !target.toObject().isEmpty() &&
        compactSize(target.toObject()) <= kMaxUpdateTarget &&
        state.value("updateTargetSignedOut") != QJsonValue(true)) {
        // Only set aside here, with the registration and generation it came under; finish()
        // triggers the delivery.
        d.pendingUpdateTarget = target.toObject();
        d.pendingTargetBinding = d.contactBinding;
        d.pendingTargetGeneration = d.targetGeneration;
    } else {
        d.withdrawUpdateTarget();
    }

    // Only a higher revision is applied: stored 4 and received 5 calls the handler, while 5 and 5
    // does not. A missing revision counts as 0 and so is never newer than a stored 0.
    if (revisionOf(state.value("settingsRevision")) < revisionOf(settings.value("revision"))) {
        const Result<QJsonObject> outcome =
            d.settingsHandler
                ? d.settingsHandler(settings)
                : Result<QJsonObject>(
                      Error{"unsupported", "Remote settings are unsupported by this collector"});
        if (!outcome.ok()) {
            // The cloud hears why; nothing of this answer is kept.
            QJsonObject rejected{{"settingsRevision", settings.value("revision")},
                                 {"rejection", rejectionText(outcome.error().message)}};
            if (schedule.contains("revision"))
                rejected["scheduleRevision"] = schedule.value("revision");
            const Error refusal = outcome.error();
            // Even a successful acknowledgement throws the refusal, so the contact ends as a
            // failed one after the cloud has been told.
            d.request(
                kAcknowledgement, rejected, [refusal](const QJsonObject&) { throw refusal; },
                QByteArray(), 0);
            return;
        }
        // Changed only in memory until the save below. If that fails, the old revision stays
        // stored and the same settings count as new next time.
        state["settingsRevision"] = settings.value("revision");
    }

    // Must be compared before the next line overwrites the stored schedule.
    const bool unchanged = state.value("schedule") == QJsonValue(schedule);
    state["schedule"] = schedule;
    state["customerScheduleManaged"] = true;
    const QDateTime now = d.now();
    // A check under an unchanged schedule keeps a valid planned time. Otherwise the frequent
    // checks would each draw a new random time and keep moving the next sync.
    if (!(d.configurationCheck && unchanged &&
          parseUtcText(state.value("nextSync").toString()).isValid())) {
        const QDateTime lastUpload = parseUtcText(state.value("lastUpload").toString());
        state["nextSync"] = utcText(unwrap(nextSyncTime(
            now, schedule, lastUpload.isValid() ? std::optional(lastUpload) : std::nullopt,
            d.random())));
    }
    // A new schedule found by a check also ends the back-off that earlier failures had set.
    if (d.configurationCheck && !unchanged) {
        state["retryAt"] = QJsonValue::Null;
        state["failures"] = 0;
    }
    d.save(state);

    const QJsonValue enabled = settings.value("enabled");
    // Absent or non-boolean means enabled; only an explicit false pauses uploads.
    const bool uploadsEnabled = enabled.isBool() ? enabled.toBool() : true;
    // Decided with the time of this answer and carried through the acknowledgement, so a slow
    // reply does not change it.
    const bool inWindow = isWithinUploadWindow(now, schedule);
    const QJsonObject accepted{{"settingsRevision", revisionOf(state.value("settingsRevision"))},
                               {"scheduleRevision", revisionOf(schedule.value("revision"))}};
    d.request(
        kAcknowledgement, accepted,
        [this, uploadsEnabled, inWindow](const QJsonObject&) {
            impl->applyStatus(QStringLiteral("active"), uploadsEnabled, inWindow);
        },
        QByteArray(), 0);
}

void Sync::Impl::applyStatus(const QString& status, bool uploadsEnabled, bool inWindow) {
    // Read anew, since applyCheckIn() may have saved a new schedule before the acknowledgement.
    QJsonObject state = this->state();
    // Must be taken before the fields are overwritten. A missing remoteUploadsEnabled counts as
    // enabled.
    const bool wasAllowed = state.value("accessState") == QJsonValue("allowed") &&
                            state.value("remoteUploadsEnabled") != QJsonValue(false);
    const bool active = status == QLatin1String("active");
    const bool allowed = active && uploadsEnabled;
    state["status"] = status;
    state["accessState"] = active ? "allowed" : "denied";
    state["remoteUploadsEnabled"] = uploadsEnabled;
    if (!active) {
        state["error"] = "Cloud collection is disabled by the server";
    } else if (!uploadsEnabled) {
        state["error"] = "Collection paused remotely";
    }
    const QDateTime now = this->now();
    if (configurationCheck) {
        configurationFailures = 0;
        state["configurationError"] = QJsonValue::Null;
        // A check clears the error only when access comes back; otherwise the error of an earlier
        // contact stays visible.
        if (allowed && !wasAllowed) state["error"] = QJsonValue::Null;
    } else {
        if (allowed) {
            state["error"] = inWindow ? QJsonValue(QJsonValue::Null)
                                      : QJsonValue(
                                            "Readings are queued until the next customer "
                                            "upload window");
        }
        // Not uploading is no failure here, so the back-off is cleared and a new time planned.
        if (!allowed || !inWindow) {
            state["retryAt"] = QJsonValue::Null;
            state["failures"] = 0;
            // Not active: the next contact moves to a later day.
            std::optional<QDateTime> after = now;
            if (active) {
                const QDateTime lastUpload = parseUtcText(state.value("lastUpload").toString());
                after = lastUpload.isValid() ? std::optional(lastUpload) : std::nullopt;
            }
            state["nextSync"] = utcText(
                unwrap(nextSyncTime(now, state.value("schedule").toObject(), after, random())));
        }
    }
    save(state);
    registration.setReauthenticationRequired(!allowed);
    // Emitted after the save, so that slots read the new access state. One of them may delete the
    // sync, hence the guard.
    if (wasAllowed != allowed) {
        const QPointer<Sync> guard(owner);
        emit owner->accessChanged();
        if (!guard) return;
    }
    // A check ends here even inside the window; only ordinary contacts upload.
    if (configurationCheck) return finish(QJsonObject{{"configurationRefreshed", true}});
    if (allowed && inWindow) return beginUpload();
    finish(QJsonObject{{"deferred", true}});
}

}  // namespace orv
