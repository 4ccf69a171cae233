// The cloud page's printer selection, its enrolment and the unfinished setup's buttons.
#include <QJsonArray>
#include <QPushButton>
#include <QTableWidget>

#include "settings-ui/cloud_settings_impl.h"

namespace orv {

void CloudSettings::Impl::loadLocal(qint64) {}

void CloudSettings::Impl::toggleBinding(QTableWidgetItem*) {}

void CloudSettings::Impl::addLocalPrinter() {}

void CloudSettings::Impl::saveSelection() {}

void CloudSettings::Impl::restoreSelection() {}

void CloudSettings::Impl::checkRows() {}

QSet<QString> CloudSettings::Impl::savedBindingIds() const {
    QSet<QString> ids;
    for (const QJsonValue& binding : state.value(u"bindings").toArray()) {
        ids.insert(binding.toObject().value(u"localPrinterId").toString());
    }
    return ids;
}

bool CloudSettings::Impl::hasUnsavedSelection() const { return false; }

void CloudSettings::Impl::showSavedSelection() {}

void CloudSettings::Impl::updateSelectionControls() {
    for (QWidget* control : std::initializer_list<QWidget*>{addLocalPrinterButton, loadMore,
                                                            cloudBindings, enrollCloud, resumeSetup,
                                                            recoverRegistration, cancelSetup}) {
        control->setEnabled(false);
    }
}

}  // namespace orv
