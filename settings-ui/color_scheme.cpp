/*
 * Tracks whether the desktop prefers a dark scheme by asking the settings portal over the session
 * bus. The constructor subscribes to changes and reads the current value once; after that
 * settingChanged() keeps the flag up to date and emits changed() when it flips.
 */
#include "settings-ui/color_scheme.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QPointer>

namespace orv {
namespace {

constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kColorScheme[] = "color-scheme";
// A portal that does not answer at once leaves the window light rather than slow to open.
constexpr int kReadTimeoutMs = 1000;

// The portal nests the value in one variant or two, depending on its version.
bool darkValue(QVariant value) {
    // Unwraps to any depth: a variant in a variant holding 1 takes two turns and gives dark. A
    // value that is no number fails the conversion below and counts as light.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    return ok && scheme == 1;
}

}  // namespace

class ColorScheme::Impl {
public:
    bool dark = false;
};

ColorScheme::ColorScheme(QObject* parent) : QObject(parent), impl_(std::make_unique<Impl>()) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Subscribing before the read leaves no gap in which a change could go unnoticed.
    bus.connect(kPortalService, kPortalPath, kSettingsInterface, "SettingChanged", this,
                SLOT(settingChanged(QDBusMessage)));
    QDBusMessage read =
        QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, "Read");
    read << QString::fromLatin1(kAppearance) << QString::fromLatin1(kColorScheme);
    // Blocks the caller for at most the timeout. An error reply or a timeout leaves the flag at
    // light.
    const QDBusMessage reply = bus.call(read, QDBus::Block, kReadTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        impl_->dark = darkValue(reply.arguments().constFirst());
    }
}

ColorScheme::~ColorScheme() = default;

ColorScheme& ColorScheme::instance() {
    // The application object deletes the instance, and the QPointer then turns null. A plain
    // static pointer would dangle and be handed out again.
    static QPointer<ColorScheme> scheme;
    if (scheme.isNull()) scheme = new ColorScheme(QCoreApplication::instance());
    return *scheme;
}

bool ColorScheme::isDark() const { return impl_->dark; }

void ColorScheme::settingChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    // The portal sends this signal for other settings too, so the namespace and key are matched
    // before the value is read.
    if (arguments.size() != 3 || arguments[0].toString() != QLatin1String(kAppearance) ||
        arguments[1].toString() != QLatin1String(kColorScheme)) {
        return;
    }
    const bool dark = darkValue(arguments[2]);
    if (dark == impl_->dark) return;
    // Stored before the signal goes out, so a slot that calls isDark() gets the new value.
    impl_->dark = dark;
    emit changed();
}

}  // namespace orv
