/*
 * Draws the sidebar icons with QPainter instead of loading image files. navigationIcon picks the
 * ink, paints one outline figure chosen by page number on a transparent pixmap, and wraps the
 * result in a QIcon. The case numbers are MainWindow::Page values written out, so they must follow
 * that enum.
 */
#include "settings-ui/navigation_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "settings-ui/theme_colors.h"

namespace orv {

QIcon navigationIcon(int page, const QColor& colour) {
    const QColor ink = colour.isValid() ? colour : themeColor(QStringLiteral("#47729c"));
    // 48 pixels at a ratio of 2 make a 24 by 24 drawing area, so x = 21 lands on pixel 42.
    QPixmap pixmap(48, 48);
    pixmap.setDevicePixelRatio(2);
    // A new pixmap's content is undefined until it is filled.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    switch (page) {
        case 0:
            painter.drawRoundedRect(QRectF(3, 8, 18, 10), 2, 2);
            painter.drawRect(QRectF(7, 3, 10, 5));
            painter.drawRect(QRectF(7, 14, 10, 7));
            painter.drawPoint(QPointF(17.5, 11));
            break;
        case 1: {
            QPainterPath cloud(QPointF(6, 18));
            cloud.cubicTo(QPointF(0, 18), QPointF(1, 10), QPointF(6, 10));
            cloud.cubicTo(QPointF(5, 2), QPointF(17, 2), QPointF(18, 10));
            cloud.cubicTo(QPointF(24, 10), QPointF(24, 18), QPointF(18, 18));
            cloud.lineTo(QPointF(6, 18));
            cloud.closeSubpath();
            painter.drawPath(cloud);
            break;
        }
        case 2:
            painter.drawRoundedRect(QRectF(4, 3, 16, 18), 2, 2);
            // Three bars rise from the shared baseline y = 16, with heights 4, 8 and 6.
            painter.drawLine(QPointF(8, 16), QPointF(8, 12));
            painter.drawLine(QPointF(12, 16), QPointF(12, 8));
            painter.drawLine(QPointF(16, 16), QPointF(16, 10));
            break;
        case 3:
            painter.drawEllipse(QRectF(3, 3, 13, 13));
            // The handle starts just outside the lens, whose rim crosses the diagonal near 14.1.
            painter.drawLine(QPointF(15, 15), QPointF(21, 21));
            painter.drawLine(QPointF(6, 9), QPointF(12, 9));
            painter.drawLine(QPointF(9, 6), QPointF(9, 12));
            break;
        case 4:
            painter.drawRoundedRect(QRectF(3, 5, 18, 14), 2, 2);
            painter.drawLine(QPointF(3, 6), QPointF(12, 13));
            painter.drawLine(QPointF(12, 13), QPointF(21, 6));
            break;
        // Settings, Access and Updates share this figure, as does any unlisted number.
        default:
            painter.drawLine(QPointF(3, 6), QPointF(21, 6));
            painter.drawLine(QPointF(3, 12), QPointF(21, 12));
            painter.drawLine(QPointF(3, 18), QPointF(21, 18));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(QPointF(8, 6), 2, 2);
            painter.drawEllipse(QPointF(16, 12), 2, 2);
            painter.drawEllipse(QPointF(10, 18), 2, 2);
            break;
    }
    // Painting must end before the pixmap is passed on.
    painter.end();
    return QIcon(pixmap);
}

}  // namespace orv
