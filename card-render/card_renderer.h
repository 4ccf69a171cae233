#pragma once

#include <QByteArray>
#include <QJsonObject>

#include "core/headers/result.h"

namespace orv {

// Draws one notification card {title, severity, lines} into PNG bytes. Needs a GUI application;
// the errors are "render" with "Invalid card", "Notification font unavailable" or
// "Notification image exceeds limit".
Result<QByteArray> renderCard(const QJsonObject& card);

// Image height for a card of the given number of lines.
int cardHeight(int lineCount);

}  // namespace orv
