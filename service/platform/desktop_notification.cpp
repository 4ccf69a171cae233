#include "service/platform/desktop_notification.h"

#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace orv {
namespace {

// Never ends inside a surrogate pair, which would not survive the bus's UTF-8.
QString cut(const QString& text, qsizetype limit) {
    if (text.size() <= limit) return text;
    qsizetype length = limit;
    if (text[length - 1].isHighSurrogate()) --length;
    return text.left(length);
}

}  // namespace

void sendDesktopNotification(const QDBusConnection& bus, const QString& title,
                             const QString& text) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // Normal urgency, so the user's do-not-disturb setting holds.
    const QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue<uchar>(1)}};
    call << QStringLiteral("ORV Harborlamp") << quint32(0) << QStringLiteral("dialog-warning")
         << cut(title, notificationTitleLimit) << cut(text, notificationTextLimit).toHtmlEscaped()
         << QStringList() << hints << qint32(-1);
    bus.send(call);
}

}  // namespace orv
