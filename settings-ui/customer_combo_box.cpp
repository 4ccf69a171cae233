/*
 * Ignoring the wheel event while the list is closed lets Qt offer it to the parent widget, so a
 * scroll area around the box still moves.
 */
#include "settings-ui/customer_combo_box.h"

#include <QAbstractItemView>
#include <QWheelEvent>

namespace orv {

void CustomerComboBox::wheelEvent(QWheelEvent* event) {
    if (view() != nullptr && view()->isVisible()) {
        QComboBox::wheelEvent(event);
        return;
    }
    event->ignore();
}

}  // namespace orv
