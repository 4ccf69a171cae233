#pragma once

#include <QString>

namespace orv {

// False for routine status texts (sleep, ready, idle ...), which never become fault events.
bool isReportableEvent(const QString& message, const QString& severity);

}  // namespace orv
