#pragma once

#include <QStyledItemDelegate>

namespace orv {

// Paints the fleet table's printer, status and supplies cells; the others are plain text.
class FleetDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

}  // namespace orv
