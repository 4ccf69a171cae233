// The cloud page's status area and its daily upload schedule.
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimeEdit>

#include "settings-ui/cloud_settings_impl.h"

namespace orv {

void CloudSettings::Impl::applySchedule(const QJsonObject&) {}

void CloudSettings::Impl::saveSchedule() {}

void CloudSettings::Impl::updateScheduleControls() {
    for (QWidget* control : std::initializer_list<QWidget*>{syncNow, saveCloudSchedule, startTime,
                                                            endTime, cloudTimezone, cloudEnabled}) {
        control->setEnabled(false);
    }
}

}  // namespace orv
