#pragma once

#include <QColor>
#include <QHash>
#include <QString>

namespace orv {

// The fixed light-to-dark colour pairs, keyed by the lower-case light colour ("#rrggbb").
const QHash<QString, QString>& darkColorMap();

// A light colour ("#rrggbb", any case) as the current scheme shows it.
QColor themeColor(const QString& lightColor);

// A style sheet written in light colours, for the current scheme: in the dark one every
// "#rrggbb" is mapped (unmapped ones lower-cased) and "background: white" darkened.
QString adaptStyleSheet(const QString& text);

}  // namespace orv
