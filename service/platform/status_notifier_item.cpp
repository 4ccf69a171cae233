/*
 * Presents the tray icon to desktop hosts over D-Bus. TrayItem holds the menu path and the click
 * signal, while its adaptor child answers the host's property reads and method calls from fixed
 * values and from the item. The stream operators give the structured properties their wire form,
 * and the types must be registered before a host reads them, which TrayItem's constructor ensures.
 */
#include "service/platform/status_notifier_item.h"

#include <mutex>

#include <QDBusMetaType>

#include "service/platform/dbus_menu.h"

namespace orv {

// The order of the fields is the wire format, two integers and then the bytes, and the reading
// operator must match it.
QDBusArgument& operator<<(QDBusArgument& argument, const TrayPixmap& pixmap) {
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.argb;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, TrayPixmap& pixmap) {
    argument.beginStructure();
    argument >> pixmap.width >> pixmap.height >> pixmap.argb;
    argument.endStructure();
    return argument;
}

// Nests the pixmap list, so it relies on the TrayPixmap operators above.
QDBusArgument& operator<<(QDBusArgument& argument, const TrayToolTip& toolTip) {
    argument.beginStructure();
    argument << toolTip.iconName << toolTip.pixmaps << toolTip.title << toolTip.text;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, TrayToolTip& toolTip) {
    argument.beginStructure();
    argument >> toolTip.iconName >> toolTip.pixmaps >> toolTip.title >> toolTip.text;
    argument.endStructure();
    return argument;
}

void registerTrayTypes() {
    // Registration is per process, so later items skip it, and call_once makes concurrent first
    // calls wait for it to finish.
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<TrayPixmap>();
        qDBusRegisterMetaType<TrayPixmapList>();
        qDBusRegisterMetaType<TrayToolTip>();
        registerMenuTypes();
    });
}

TrayItem::TrayItem(const QString& menuPath, QObject* parent)
    : QObject(parent), menuPath_(menuPath) {
    registerTrayTypes();
    // Not leaked: the adaptor becomes a child of the item, which deletes it, and QtDBus finds it
    // there when the item is exported with ExportAdaptors.
    new TrayItemAdaptor(this);
}

TrayItemAdaptor::TrayItemAdaptor(TrayItem* item) : QDBusAbstractAdaptor(item), item_(item) {}

// These getters return constants and the adaptor declares no change signals, so what a host has
// read stays valid for the item's life.
QString TrayItemAdaptor::category() const { return QStringLiteral("ApplicationStatus"); }
QString TrayItemAdaptor::id() const { return QStringLiteral("ORVHarborlampNative"); }
QString TrayItemAdaptor::title() const { return QStringLiteral("ORV Harborlamp"); }
QString TrayItemAdaptor::status() const { return QStringLiteral("Active"); }
// There is no icon of our own yet: the theme's default application icon stands in.
QString TrayItemAdaptor::iconName() const { return QStringLiteral("application-x-executable"); }
TrayToolTip TrayItemAdaptor::toolTip() const {
    // Only the title is filled; the icon name, the images and the description stay empty.
    return {QString(), {}, QStringLiteral("ORV Harborlamp"), QString()};
}
// Points the host to the separately exported menu object, so the path must be the one the menu is
// registered at.
QDBusObjectPath TrayItemAdaptor::menu() const { return QDBusObjectPath(item_->menuPath()); }

// The click position is ignored; LinuxShell turns this signal into openRequested().
void TrayItemAdaptor::Activate(int, int) { emit item_->activated(); }
// Middle click, a menu request from a host without menu support and scrolling do nothing.
void TrayItemAdaptor::SecondaryActivate(int, int) {}
// Kept as slots so that a host's call gets a normal reply and not an unknown-method error.
void TrayItemAdaptor::ContextMenu(int, int) {}
void TrayItemAdaptor::Scroll(int, const QString&) {}

}  // namespace orv
