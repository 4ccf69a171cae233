#pragma once

#include <QLabel>

namespace orv {

// A plain-text label that breaks its lines at word boundaries and, where a word is wider than
// the label, inside the word: no word sets the width of what holds the label.
class WrappingLabel : public QLabel {
public:
    using QLabel::QLabel;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace orv
