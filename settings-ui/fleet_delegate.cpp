/*
 * Paints three fleet table columns by hand and leaves the rest to the stock delegate. For a
 * hand-painted cell, the style first draws the item with its text emptied, then the text, status
 * dot or supply bars go on top, inside a fixed inset. All content comes from the index's roles,
 * except the low-toner limit, which is a dynamic property on the view being painted. The delegate
 * itself therefore holds no state.
 */
#include "settings-ui/fleet_delegate.h"

#include <algorithm>

#include <QApplication>
#include <QJsonArray>
#include <QPainter>
#include <QStyle>

#include "settings-ui/printer_model.h"
#include "settings-ui/printer_status.h"
#include "settings-ui/theme_colors.h"

namespace orv {
namespace {

constexpr int kDefaultLowToner = 20;
constexpr int kMaxCells = 4;
constexpr int kCellGap = 12;

QFont smallerFont(QFont font) {
    // A font sized in pixels reports -1 points, so it comes out at 9 here, as does any font below
    // 10 points.
    font.setPointSizeF(std::max(9.0, font.pointSizeF() - 1));
    return font;
}

// Matches on part of the description, and the first hit wins, so "Photo Black" gives K. With no
// known colour in the text, the label is the 1-based position, such as 3 for the third supply.
QString supplyLabel(const QJsonObject& supply, int position) {
    const QString description = supply.value(u"description").toString().toLower();
    if (description.contains(QLatin1String("black"))) return QStringLiteral("K");
    if (description.contains(QLatin1String("cyan"))) return QStringLiteral("C");
    if (description.contains(QLatin1String("magenta"))) return QStringLiteral("M");
    if (description.contains(QLatin1String("yellow"))) return QStringLiteral("Y");
    return QString::number(position);
}

// An unset or non-numeric property gives the default, while an explicit 0 is kept.
int lowTonerPercent(const QWidget* view) {
    if (view == nullptr) return kDefaultLowToner;
    bool ok = false;
    const int value = view->property("lowTonerPercent").toInt(&ok);
    return ok ? value : kDefaultLowToner;
}

void paintSupplies(QPainter* painter, const QRect& content, const QFont& font,
                   const QModelIndex& index, int threshold) {
    const QJsonArray supplies = index.data(PrinterModel::SuppliesRole).toJsonArray();
    // Sets only the pen, so the note appears in the font the caller put on the painter.
    const auto note = [&](const char* text) {
        painter->setPen(themeColor(QStringLiteral("#596574")));
        painter->drawText(content, Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(text));
    };
    if (supplies.isEmpty()) {
        note("No supply reading");
        return;
    }
    // Levels that are not current get a note in place of bars, so old figures can't pass for live
    // ones.
    if (!index.data(PrinterModel::SuppliesCurrentRole).toBool()) {
        note("Last known · see overview");
        return;
    }
    const int count = int(std::min<qsizetype>(supplies.size(), kMaxCells));
    // There is one gap fewer than there are cells: 200 px and 4 supplies give (200 - 48 + 12) / 4
    // = 41 px each. The empty case has already returned, so count is at least 1.
    const int width = (content.width() - kCellGap * count + kCellGap) / count;
    painter->setFont(smallerFont(font));
    for (int i = 0; i < count; ++i) {
        const QJsonObject supply = supplies.at(i).toObject();
        const QRect cell(content.left() + i * (width + kCellGap), content.top(), width,
                         content.height());
        const QJsonValue percentValue = supply.value(u"percent");
        const double percent = percentValue.toDouble();
        const bool valid = percentValue.isDouble() && percent >= 0 && percent <= 100;
        const QString amount = valid ? QString::number(qint64(percent)) + '%' : QStringLiteral("?");
        // The limit is compared with the unrounded level, while the label drops the fraction: 20.5
        // against a limit of 20 reads 20% in the normal colour.
        painter->setPen(valid && percent <= threshold ? themeColor(QStringLiteral("#a53c32"))
                                                      : themeColor(QStringLiteral("#354356")));
        painter->drawText(cell, Qt::AlignLeft | Qt::AlignTop,
                          supplyLabel(supply, i + 1) + ' ' + amount);
        painter->setPen(Qt::NoPen);
        painter->setBrush(themeColor(QStringLiteral("#e2e7ed")));
        // QRect::bottom() is one less than the real edge, hence the + 1. The track starts 10 px
        // above that edge and is 5 px high.
        const QRectF track(cell.left(), cell.bottom() + 1 - 10, cell.width(), 5);
        painter->drawRoundedRect(track, 2, 2);
        if (valid) {
            painter->setBrush(supplyColor(supply));
            painter->drawRoundedRect(
                QRectF(track.left(), track.top(), percent * cell.width() / 100, 5), 2, 2);
        }
    }
}

}  // namespace

void FleetDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const {
    const int column = index.column();
    if (column != PrinterModel::NameColumn && column != PrinterModel::StatusColumn &&
        column != PrinterModel::SuppliesColumn) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }

    QStyleOptionViewItem item(option);
    initStyleOption(&item, index);
    // The text must be empty before the style draws the item, or it would show beneath the custom
    // text. The real text is read from the index again below.
    item.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);

    // The painter is shared with other cells, so the clip, pen, brush and font set below must be
    // undone by the restore at the end.
    painter->save();
    painter->setClipRect(option.rect);
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect content = option.rect.adjusted(8, 7, -8, -7);
    painter->setPen(themeColor(QStringLiteral("#243247")));
    if (column == PrinterModel::NameColumn) {
        QFont bold = option.font;
        bold.setWeight(QFont::Bold);
        painter->setFont(bold);
        painter->drawText(content, Qt::AlignLeft | Qt::AlignTop,
                          QFontMetrics(bold).elidedText(index.data().toString(), Qt::ElideRight,
                                                        content.width()));
        QFont small = smallerFont(option.font);
        small.setWeight(QFont::Normal);
        painter->setFont(small);
        painter->setPen(themeColor(QStringLiteral("#596574")));
        painter->drawText(
            content, Qt::AlignLeft | Qt::AlignBottom,
            QFontMetrics(small).elidedText(index.data(PrinterModel::HostRole).toString(),
                                           Qt::ElideRight, content.width()));
    } else if (column == PrinterModel::StatusColumn) {
        const QColor colour = index.data(PrinterModel::StatusColorRole).value<QColor>();
        painter->setPen(Qt::NoPen);
        painter->setBrush(colour);
        painter->drawEllipse(QPointF(content.left() + 3, content.center().y() + 0.5), 3, 3);
        painter->setPen(colour);
        painter->setFont(option.font);
        // Leaves 8 px between the 6 px dot and the text.
        const QRect text = content.adjusted(14, 0, 0, 0);
        painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(option.font)
                              .elidedText(index.data().toString(), Qt::ElideRight, text.width()));
    } else {
        painter->setFont(option.font);
        paintSupplies(painter, content, option.font, index, lowTonerPercent(widget));
    }
    painter->restore();
}

}  // namespace orv
