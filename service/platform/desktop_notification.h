#pragma once

#include <QDBusConnection>
#include <QString>

namespace orv {

// Longest title and text a notification shows, in UTF-16 units (the tray's balloon limits).
constexpr qsizetype notificationTitleLimit = 63;
constexpr qsizetype notificationTextLimit = 255;

// Sends a warning notification to the desktop's notification server without waiting for it: the
// title cut to 63 units, the text cut to 255 and escaped, since servers read the body as markup.
void sendDesktopNotification(const QDBusConnection& bus, const QString& title, const QString& text);

}  // namespace orv
