#pragma once

#include <QDateTime>
#include <QJsonObject>

#include "email/delivery.h"

namespace orv::email {

inline constexpr int kMaxConditionLines = 32;

// The card description {lines, severity, title} that the card renderer draws.
QJsonObject buildCard(const Delivery& delivery);

// The made-up delivery of a test e-mail: one low-toner condition of a sample printer.
Delivery sampleDelivery(const QDateTime& now);

// A new random UUID in its 36-character form without braces.
QString newUuid();

}  // namespace orv::email
