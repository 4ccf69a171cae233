#pragma once

class QWidget;

namespace orv {

// Gives a top-level widget the window's look for the current colour scheme (palette, style sheet,
// navigation icons) and keeps it following scheme changes for as long as the widget lives.
void applyAppearance(QWidget* widget);

}  // namespace orv
