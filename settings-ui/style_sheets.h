#pragma once

#include <QString>

namespace orv {

// The window's one style sheet, written in its light form.
const QString& baseStyleSheet();
// Appended unchanged after the adapted base sheet in the dark scheme only.
const QString& darkStyleAdditions();
// The spin-box and combo-box arrows; %1 is the scheme name ("light" or "dark").
const QString& arrowStyleSheet();

}  // namespace orv
