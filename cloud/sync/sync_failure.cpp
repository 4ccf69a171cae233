/*
 * Ends a running contact that went wrong: the failure and the time of the next attempt go into the
 * stored cloud state, then the outcome goes to finish. A failed configuration check, a refused
 * authorisation and other errors are planned differently. An error raised while recording replaces
 * the original one as the outcome.
 */
#include <algorithm>
#include <cmath>

#include <QPointer>

#include "cloud/sync/sync_impl.h"
#include "cloud/sync/upload_schedule.h"
#include "seams/registration_part.h"

namespace orv {

namespace {

bool isAuthorisationFailure(const QString& code) {
    return code == QLatin1String("http-401") || code == QLatin1String("http-403") ||
           code == QLatin1String("credentials-unavailable");
}

}  // namespace

void Sync::recordFailure(const Error& error) {
    Impl& d = *impl;
    if (!d.running) return;
    Error outcome = error;
    try {
        QJsonObject state = d.state();
        const QDateTime now = d.now();
        if (d.configurationCheck && !isAuthorisationFailure(error.code)) {
            // A failing configuration check backs off on its own; the scheduled contacts'
            // record stays as it was.
            d.configurationFailures = std::min(d.configurationFailures + 1, 5);
            // The wait doubles from 60 s: the third failure gives 60 << 2 = 240 s, the fifth 960
            // s, cut to 900. Capping the count at 5 keeps the shift small.
            d.nextConfigurationCheck =
                now.addSecs(std::min(60 << (d.configurationFailures - 1), 900));
            state["configurationError"] = error.message;
            d.save(state);
        } else {
            if (isAuthorisationFailure(error.code)) {
                // The contact is still running here, so this only marks the withdrawal; the update
                // side is told later.
                d.withdrawUpdateTarget();
                d.registration.setReauthenticationRequired(true);
                const QPointer<Sync> guard(this);
                emit accessChanged();
                // A slot may have deleted this object, and nothing below may touch it then.
                if (!guard) return;
                state["accessState"] =
                    error.code == QLatin1String("http-403") ? "denied" : "reauth-required";
                state["retryAt"] = QJsonValue::Null;
                state["failures"] = 0;
                // Passing now as the last upload rules out today, so the next attempt falls on a
                // later allowed day.
                state["nextSync"] = utcText(
                    unwrap(nextSyncTime(now, state.value("schedule").toObject(), now, d.random())));
            } else {
                const qint64 failures =
                    std::clamp<qint64>(state.value("failures").toInteger(0), 0, 1000);
                state["failures"] = failures + 1;
                // No earlier failure gives 60 s, three give 480 s, and six give 3,840 s, cut to
                // one hour.
                const qint64 backOff = std::min<qint64>(
                    (qint64(1) << std::min<qint64>(failures, 6)) * 60'000, 3'600'000);
                const qint64 jitter = qint64(std::floor(d.random() * 30'000));
                state["retryAt"] = utcText(now.addMSecs(jitter + backOff));
            }
            state["error"] = error.message;
            state["lastErrorCode"] = error.code;
            d.save(state);
        }
    } catch (const Error& failure) {
        outcome = failure;
    } catch (...) {
        outcome = Error{"storage", "Could not persist cloud sync state"};
    }
    d.finish(outcome);
}

}  // namespace orv
