/*
 * Serves the tray icon's fixed menu to a desktop host over D-Bus. TrayMenuAdaptor answers the
 * host's queries from the ids 0 to 3, and a click runs from Event() or EventGroup() through
 * deliver() to the signal TrayMenu::triggered(). The stream operators carry the menu structs over
 * the bus, which requires registerMenuTypes() to have run first.
 */
#include "service/platform/dbus_menu.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>

namespace orv {
namespace {

// The menu does not change at run time, so one revision number fits every layout that is sent.
constexpr quint32 layoutRevision = 1;
constexpr qint32 rootId = 0;
// Must agree with the cases of label(): each id from 1 up to this one is taken as an entry.
constexpr qint32 lastEntryId = 3;

bool knownId(qint32 id) { return id >= rootId && id <= lastEntryId; }

QVariantMap properties(qint32 id, const QStringList& names) {
    QVariantMap all;
    if (id == rootId) {
        all.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    } else {
        all.insert(QStringLiteral("label"), TrayMenu::label(id));
        all.insert(QStringLiteral("enabled"), true);
        all.insert(QStringLiteral("visible"), true);
    }
    // No names means all properties. Otherwise names the entry lacks are left out without an
    // error: asking entry 2 for "label" and "icon-name" yields only the label.
    if (names.isEmpty()) return all;
    QVariantMap chosen;
    for (const QString& name : names) {
        if (all.contains(name)) chosen.insert(name, all.value(name));
    }
    return chosen;
}

MenuLayout layoutOf(qint32 id, qint32 depth, const QStringList& names) {
    MenuLayout layout{id, properties(id, names), {}};
    // Depth 0 gives the entry alone. A negative depth never reaches 0 and so sets no limit; the
    // recursion still ends one level down, because only the root has children.
    if (id == rootId && depth != 0) {
        for (qint32 child = 1; child <= lastEntryId; ++child) {
            // The inner QDBusVariant makes the child a variant on the wire; the outer QVariant is
            // only what the list stores.
            layout.children.append(QVariant::fromValue(
                QDBusVariant(QVariant::fromValue(layoutOf(child, depth - 1, names)))));
        }
    }
    return layout;
}

}  // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const MenuLayout& layout) {
    argument.beginStructure();
    argument << layout.id << layout.properties;
    // Naming the element type gives the array its signature even when an entry has no children.
    argument.beginArray(qMetaTypeId<QDBusVariant>());
    for (const QVariant& child : layout.children) argument << child.value<QDBusVariant>();
    argument.endArray();
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, MenuLayout& layout) {
    argument.beginStructure();
    argument >> layout.id >> layout.properties;
    // The loop only appends, so children left in the target from before would otherwise stay.
    layout.children.clear();
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        layout.children.append(QVariant::fromValue(child));
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const MenuItemProperties& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, MenuItemProperties& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const MenuEvent& event) {
    argument.beginStructure();
    // D-Bus structs carry no field names, so the reading operator must take the fields in exactly
    // this order.
    argument << event.id << event.eventId << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, MenuEvent& event) {
    argument.beginStructure();
    argument >> event.id >> event.eventId >> event.data >> event.timestamp;
    argument.endStructure();
    return argument;
}

void registerMenuTypes() {
    qDBusRegisterMetaType<MenuLayout>();
    qDBusRegisterMetaType<MenuItemProperties>();
    // A list is a type of its own to Qt D-Bus; registering its element does not cover it.
    qDBusRegisterMetaType<MenuItemPropertiesList>();
    qDBusRegisterMetaType<MenuEvent>();
    qDBusRegisterMetaType<MenuEventList>();
}

// The adaptor becomes a child of this object, which deletes it and through which Qt D-Bus finds
// it.
TrayMenu::TrayMenu(QObject* parent) : QObject(parent) { new TrayMenuAdaptor(this); }

QString TrayMenu::label(qint32 id) {
    switch (id) {
        case 1:
            return QStringLiteral("Open Harborlamp");
        case 2:
            return QStringLiteral("Refresh printers");
        case 3:
            return QStringLiteral("Quit Harborlamp");
        default:
            return {};
    }
}

TrayMenuAdaptor::TrayMenuAdaptor(TrayMenu* menu) : QDBusAbstractAdaptor(menu), menu_(menu) {}

void TrayMenu::refuseUnknownEntry() {
    // A direct call from C++ has no caller on the bus to answer. On a bus call the error takes the
    // place of the normal reply, so the 0 or false the adaptor returns afterwards is not sent.
    if (calledFromDBus()) {
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("Unknown menu entry"));
    }
}

quint32 TrayMenuAdaptor::GetLayout(qint32 parentId, qint32 recursionDepth,
                                   const QStringList& propertyNames, MenuLayout& layout) {
    if (!knownId(parentId)) {
        menu_->refuseUnknownEntry();
        return 0;
    }
    layout = layoutOf(parentId, recursionDepth, propertyNames);
    return layoutRevision;
}

MenuItemPropertiesList TrayMenuAdaptor::GetGroupProperties(const QList<qint32>& ids,
                                                           const QStringList& propertyNames) {
    MenuItemPropertiesList items;
    // An empty list asks for the whole menu, root included; in a given list, unknown ids are
    // skipped.
    if (ids.isEmpty()) {
        for (qint32 id = rootId; id <= lastEntryId; ++id) {
            items.append({id, properties(id, propertyNames)});
        }
        return items;
    }
    for (const qint32 id : ids) {
        if (knownId(id)) items.append({id, properties(id, propertyNames)});
    }
    return items;
}

QDBusVariant TrayMenuAdaptor::GetProperty(qint32 id, const QString& name) {
    // An unknown id yields an empty map, so it meets the same refusal as an unknown property.
    const QVariantMap all = knownId(id) ? properties(id, {}) : QVariantMap();
    if (!all.contains(name)) {
        menu_->refuseUnknownEntry();
        return QDBusVariant(QVariant(0));
    }
    return QDBusVariant(all.value(name));
}

bool TrayMenuAdaptor::deliver(qint32 id, const QString& eventId) {
    if (!knownId(id)) return false;
    // Other events on a known id, and a click on the root, count as delivered but have no effect.
    if (eventId == QLatin1String("clicked") && id != rootId) emit menu_->triggered(id);
    return true;
}

void TrayMenuAdaptor::Event(qint32 id, const QString& eventId, const QDBusVariant&, quint32) {
    if (!deliver(id, eventId)) menu_->refuseUnknownEntry();
}

// An unknown id does not stop the rest: for clicks on 1, 9 and 3, entries 1 and 3 are triggered
// and the answer is [9].
QList<qint32> TrayMenuAdaptor::EventGroup(const MenuEventList& events) {
    QList<qint32> idErrors;
    for (const MenuEvent& event : events) {
        if (!deliver(event.id, event.eventId)) idErrors.append(event.id);
    }
    return idErrors;
}

bool TrayMenuAdaptor::AboutToShow(qint32 id) {
    if (!knownId(id)) menu_->refuseUnknownEntry();
    // Tells the host that it need not fetch the layout again before showing the menu.
    return false;
}

QList<qint32> TrayMenuAdaptor::AboutToShowGroup(const QList<qint32>& ids, QList<qint32>& idErrors) {
    // Unknown ids go back through this second output; the returned list of entries needing an
    // update stays empty.
    idErrors.clear();
    for (const qint32 id : ids) {
        if (!knownId(id)) idErrors.append(id);
    }
    return {};
}

}  // namespace orv
