#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusContext>
#include <QDBusVariant>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace orv {

// (ia{sv}av): an entry with its properties and its children, each a variant holding a layout.
struct MenuLayout {
    qint32 id = 0;
    QVariantMap properties;
    QVariantList children;
};

// (ia{sv})
struct MenuItemProperties {
    qint32 id = 0;
    QVariantMap properties;
};
using MenuItemPropertiesList = QList<MenuItemProperties>;

// (isvu)
struct MenuEvent {
    qint32 id = 0;
    QString eventId;
    QDBusVariant data;
    quint32 timestamp = 0;
};
using MenuEventList = QList<MenuEvent>;

QDBusArgument& operator<<(QDBusArgument& argument, const MenuLayout& layout);
const QDBusArgument& operator>>(const QDBusArgument& argument, MenuLayout& layout);
QDBusArgument& operator<<(QDBusArgument& argument, const MenuItemProperties& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, MenuItemProperties& item);
QDBusArgument& operator<<(QDBusArgument& argument, const MenuEvent& event);
const QDBusArgument& operator>>(const QDBusArgument& argument, MenuEvent& event);

}  // namespace orv

Q_DECLARE_METATYPE(orv::MenuLayout)
Q_DECLARE_METATYPE(orv::MenuItemProperties)
Q_DECLARE_METATYPE(orv::MenuEvent)

namespace orv {

// The tray icon's menu (at /MenuBar): ids 1 "Open Harborlamp", 2 "Refresh printers",
// 3 "Quit Harborlamp" under the root entry 0.
class TrayMenu : public QObject, protected QDBusContext {
    Q_OBJECT

public:
    explicit TrayMenu(QObject* parent = nullptr);

    // The entries' labels by id; the root (0) has none.
    static QString label(qint32 id);

    // Answers the call being served with an error: it named no entry of this menu. (The bus
    // hands the call's context to the adaptor's parent, this object.)
    void refuseUnknownEntry();

signals:
    // An entry was clicked in the host's menu.
    void triggered(qint32 id);
};

class TrayMenuAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(quint32 Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

public:
    explicit TrayMenuAdaptor(TrayMenu* menu);

    quint32 version() const { return 3; }
    QString textDirection() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

public slots:
    quint32 GetLayout(qint32 parentId, qint32 recursionDepth, const QStringList& propertyNames,
                      orv::MenuLayout& layout);
    orv::MenuItemPropertiesList GetGroupProperties(const QList<qint32>& ids,
                                                   const QStringList& propertyNames);
    QDBusVariant GetProperty(qint32 id, const QString& name);
    void Event(qint32 id, const QString& eventId, const QDBusVariant& data, quint32 timestamp);
    QList<qint32> EventGroup(const orv::MenuEventList& events);
    bool AboutToShow(qint32 id);
    QList<qint32> AboutToShowGroup(const QList<qint32>& ids, QList<qint32>& idErrors);

signals:
    void LayoutUpdated(quint32 revision, qint32 parent);
    void ItemActivationRequested(qint32 id, quint32 timestamp);

private:
    bool deliver(qint32 id, const QString& eventId);

    TrayMenu* menu_;
};

void registerMenuTypes();

}  // namespace orv
