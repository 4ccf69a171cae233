/*
 * Turns a cloud.state object into the strings of the cloud page without touching a widget or
 * keeping anything between calls. Missing or mistyped fields fall back to a default text, false or
 * 0, so an empty object still gives a complete set of texts.
 */
#include "settings-ui/cloud_status_text.h"

#include "settings-ui/printer_status.h"

namespace orv {
namespace {

// Null, a missing key or a number gives the fallback text. Any string, even an empty one, goes to
// formatTimestamp.
QString timeOr(const QJsonValue& value, const QString& zone, const char* otherwise) {
    return value.isString() ? formatTimestamp(value.toString(), zone)
                            : QString::fromUtf8(otherwise);
}

}  // namespace

CloudStatusTexts cloudStatusTexts(const QJsonObject& state) {
    const QString zone = state.value(u"schedule").toObject().value(u"timezone").toString();
    CloudStatusTexts texts;
    texts.status = state.value(u"enabled").toBool(false) ? QStringLiteral("Cloud sync enabled")
                                                         : QStringLiteral("Cloud sync off");
    const QJsonValue status = state.value(u"status");
    texts.status += QStringLiteral(" · ") +
                    (status.isString() ? status.toString() : QStringLiteral("Not registered"));
    if (state.value(u"syncing").toBool(false)) texts.status += QStringLiteral(" · Syncing…");
    if (state.value(u"credentialMode").toString() == QLatin1String("session")) {
        texts.status += QStringLiteral(
            "\nCredentials last only for this collector session. Sign in again after restart.");
    }
    if (state.value(u"pendingSetup").toBool(false)) {
        texts.status +=
            QStringLiteral("\nSetup is pending. Sign in to its server, then resume or cancel.");
    }
    // The error comes last, on a line of its own, and leaves the status text before it in place.
    const QJsonValue error = state.value(u"error");
    if (error.isString()) texts.status += '\n' + error.toString();

    const QJsonValue retryAt = state.value(u"retryAt");
    // A retry time takes the place of the regular one: with both set, retryAt is shown. With
    // retryAt null, nextSync is shown, and with neither a string the text is "Not scheduled".
    texts.nextSync =
        timeOr(retryAt.isString() ? retryAt : state.value(u"nextSync"), zone, "Not scheduled");
    texts.lastAttempt = timeOr(state.value(u"lastAttempt"), zone, "Not yet attempted");
    texts.lastUpload = timeOr(state.value(u"lastUpload"), zone, "Awaiting first upload");
    // Missing counts read as 0, so a state with only pending = 3 gives "3 pending uploads  ·  0
    // quarantined  ·  0 dropped".
    texts.queue = QStringLiteral("%1 pending uploads  ·  %2 quarantined  ·  %3 dropped")
                      .arg(state.value(u"pending").toInteger(0))
                      .arg(state.value(u"quarantined").toInteger(0))
                      .arg(state.value(u"dropped").toInteger(0));
    texts.scheduleManaged = state.value(u"customerScheduleManaged").toBool(false);
    texts.saveSchedule = texts.scheduleManaged ? QStringLiteral("Managed on customer page in cloud")
                                               : QStringLiteral("Save sync settings");
    return texts;
}

}  // namespace orv
