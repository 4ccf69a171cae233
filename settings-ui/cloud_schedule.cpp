// The cloud page's status area and its daily upload schedule.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimeEdit>

#include "settings-ui/cloud_settings_impl.h"
#include "settings-ui/cloud_status_text.h"

namespace orv {
namespace {

// Used for reading and for writing, so times go back in the form they came in: five past seven is
// "07:05".
constexpr char kTimeFormat[] = "HH:mm";

}  // namespace

void CloudSettings::Impl::applySchedule(const QJsonObject& reply) {
    cloudEnabled->setChecked(reply.value(u"enabled").toBool(false));
    const QJsonObject schedule = reply.value(u"schedule").toObject();
    // A reply without a schedule leaves the fields as they are instead of emptying them.
    if (!schedule.isEmpty()) {
        const QString format = QString::fromLatin1(kTimeFormat);
        // QTimeEdit ignores an invalid time, so text that does not parse keeps the time shown
        // before.
        startTime->setTime(QTime::fromString(schedule.value(u"start").toString(), format));
        endTime->setTime(QTime::fromString(schedule.value(u"end").toString(), format));
        cloudTimezone->setText(schedule.value(u"timezone").toString());
    }
    const CloudStatusTexts texts = cloudStatusTexts(reply);
    cloudStatus->setText(texts.status);
    nextSyncValue->setText(texts.nextSync);
    lastSyncAttempt->setText(texts.lastAttempt);
    lastSyncValue->setText(texts.lastUpload);
    cloudQueue->setText(texts.queue);
}

// Sends the switch and the whole schedule together, taken from the fields, so changing one of them
// resends the others as shown.
void CloudSettings::Impl::saveSchedule() {
    const QString format = QString::fromLatin1(kTimeFormat);
    mutation(QStringLiteral("cloud.configure"),
             {{"enabled", cloudEnabled->isChecked()},
              {"schedule", QJsonObject{{"start", startTime->time().toString(format)},
                                       {"end", endTime->time().toString(format)},
                                       {"timezone", cloudTimezone->text()}}}});
}

void CloudSettings::Impl::updateScheduleControls() {
    const CloudStatusTexts texts = cloudStatusTexts(state);
    // A managed schedule locks its fields and the save button. Syncing now does not depend on it.
    const bool managed = texts.scheduleManaged;
    const bool isReady = ready();
    saveCloudSchedule->setEnabled(isReady && !busy && !managed);
    saveCloudSchedule->setText(texts.saveSchedule);
    // The fields follow only the managed flag and stay editable during a request; just the save
    // button waits for it.
    startTime->setEnabled(!managed);
    endTime->setEnabled(!managed);
    cloudTimezone->setEnabled(!managed);
    const bool enabled = state.value(u"enabled").toBool(false);
    syncNow->setEnabled(isReady && !busy && enabled);
    // Asks the button rather than repeating the condition, so the tooltip follows its real state.
    // The texts below explain a disabled button, and a running sync is named before the general
    // advice.
    if (syncNow->isEnabled()) {
        syncNow->setToolTip(
            QStringLiteral("Upload queued readings now within the customer upload window"));
    } else if (state.value(u"syncing").toBool(false)) {
        syncNow->setToolTip(QStringLiteral("Sync is already running"));
    } else {
        syncNow->setToolTip(
            QStringLiteral("Enable Cloud sync and register your printer selection first"));
    }
}

}  // namespace orv
