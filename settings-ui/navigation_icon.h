#pragma once

#include <QColor>
#include <QIcon>

namespace orv {

// The sidebar icon of a page, drawn as a line figure in the colour (the theme's when invalid).
QIcon navigationIcon(int page, const QColor& colour);

}  // namespace orv
