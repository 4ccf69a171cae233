/*
 * Sets alignment, growth and spacing on a form layout, then widens the labels already in it, so
 * call it after the rows are added.
 */
#include "settings-ui/form_layout.h"

#include <QFormLayout>
#include <QLabel>

namespace orv {

void configureFormLayout(QFormLayout* layout, int labelWidth) {
    layout->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    layout->setRowWrapPolicy(QFormLayout::DontWrapRows);
    layout->setHorizontalSpacing(16);
    layout->setVerticalSpacing(12);
    layout->setContentsMargins(0, 0, 0, 0);
    for (int row = 0; row < layout->rowCount(); ++row) {
        // A row without a label gives null here, and the label slot may hold another kind of
        // widget; both are skipped.
        QLayoutItem* item = layout->itemAt(row, QFormLayout::LabelRole);
        if (auto* label = item != nullptr ? qobject_cast<QLabel*>(item->widget()) : nullptr) {
            label->setMinimumWidth(labelWidth);
        }
    }
}

}  // namespace orv
