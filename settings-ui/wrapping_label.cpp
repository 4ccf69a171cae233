/*
 * Measures and paints a label's text through a QTextLayout that may break lines inside a word. The
 * size methods and the painting share prepare and layOut, so both break the text by the same
 * rules. sizeHint chooses a width and asks heightForWidth for the matching height, and the space
 * for margins and frame is added around the text when sizes are worked out.
 */
#include "settings-ui/wrapping_label.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QStyle>
#include <QTextLayout>

namespace orv {
namespace {

// As wide as a label grows before it wraps, in average characters (a plain label's figure).
constexpr int kPreferredCharacters = 80;
// The narrowest it lets itself be made.
constexpr int kMinimumCharacters = 8;

// Lays the text out in lines of the width; answers the height they take.
qreal layOut(QTextLayout& layout, qreal width) {
    layout.beginLayout();
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width comes before the height is read, because setting it decides how much of the
        // text this line takes.
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return height;
}

void prepare(QTextLayout& layout, const QLabel& label) {
    QString text = label.text();
    // QTextLayout does not start a new line at a newline character, but it does at a line
    // separator.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    layout.setText(text);
    layout.setFont(label.font());
    // Left and right are mirrored here for right-to-left labels. The vertical part is masked off
    // because paintEvent places the text vertically itself.
    QTextOption option(QStyle::visualAlignment(label.layoutDirection(), label.alignment()) &
                       Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(label.layoutDirection());
    layout.setTextOption(option);
}

int horizontalExtra(const QLabel& label) {
    const QMargins margins = label.contentsMargins();
    // Margin and frame count once for each side: a margin of 4 and a frame of 1 add 10.
    return margins.left() + margins.right() + 2 * (label.margin() + label.frameWidth());
}

int verticalExtra(const QLabel& label) {
    const QMargins margins = label.contentsMargins();
    return margins.top() + margins.bottom() + 2 * (label.margin() + label.frameWidth());
}

}  // namespace

QSize WrappingLabel::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const int oneLine = metrics.horizontalAdvance(text());
    const int width =
        std::max(1, std::min(oneLine, metrics.averageCharWidth() * kPreferredCharacters)) +
        horizontalExtra(*this);
    return {width, heightForWidth(width)};
}

QSize WrappingLabel::minimumSizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    return {metrics.averageCharWidth() * kMinimumCharacters + horizontalExtra(*this),
            metrics.height() + verticalExtra(*this)};
}

int WrappingLabel::heightForWidth(int width) const {
    QTextLayout layout;
    prepare(layout, *this);
    // A label narrower than its own margins still gets a line width of at least 1.
    const int available = std::max(1, width - horizontalExtra(*this));
    return int(std::ceil(layOut(layout, available))) + verticalExtra(*this);
}

void WrappingLabel::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    drawFrame(&painter);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    QTextLayout layout;
    prepare(layout, *this);
    const qreal height = layOut(layout, area.width());
    qreal top = area.top();
    // In an area 40 high, text 30 high starts 5 down when centred. Text taller than the area
    // starts at its top, so its first lines stay visible.
    if (alignment() & Qt::AlignVCenter) {
        top += std::max<qreal>(0, (area.height() - height) / 2);
    } else if (alignment() & Qt::AlignBottom) {
        top += std::max<qreal>(0, area.height() - height);
    }
    painter.setPen(palette().color(foregroundRole()));
    layout.draw(&painter, QPointF(area.left(), top));
}

}  // namespace orv
