#pragma once

#include <QByteArray>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QList>
#include <QObject>
#include <QString>

namespace orv {

// (iiay): an ARGB32 image in network byte order.
struct TrayPixmap {
    qint32 width = 0;
    qint32 height = 0;
    QByteArray argb;
};
using TrayPixmapList = QList<TrayPixmap>;

// (sa(iiay)ss): icon name, icon images, title, description.
struct TrayToolTip {
    QString iconName;
    TrayPixmapList pixmaps;
    QString title;
    QString text;
};

QDBusArgument& operator<<(QDBusArgument& argument, const TrayPixmap& pixmap);
const QDBusArgument& operator>>(const QDBusArgument& argument, TrayPixmap& pixmap);
QDBusArgument& operator<<(QDBusArgument& argument, const TrayToolTip& toolTip);
const QDBusArgument& operator>>(const QDBusArgument& argument, TrayToolTip& toolTip);

}  // namespace orv

Q_DECLARE_METATYPE(orv::TrayPixmap)
Q_DECLARE_METATYPE(orv::TrayToolTip)

namespace orv {

// The object a desktop's tray host shows as the collector's icon (at /StatusNotifierItem); the
// menu it names is a TrayMenu.
class TrayItem : public QObject {
    Q_OBJECT

public:
    explicit TrayItem(const QString& menuPath, QObject* parent = nullptr);

    QString menuPath() const { return menuPath_; }

signals:
    // The host's primary action on the icon (a click).
    void activated();

private:
    QString menuPath_;
};

class TrayItemAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(qint32 WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ emptyText)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(orv::TrayPixmapList IconPixmap READ noPixmaps)
    Q_PROPERTY(QString OverlayIconName READ emptyText)
    Q_PROPERTY(orv::TrayPixmapList OverlayIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionIconName READ emptyText)
    Q_PROPERTY(orv::TrayPixmapList AttentionIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionMovieName READ emptyText)
    Q_PROPERTY(orv::TrayToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)

public:
    explicit TrayItemAdaptor(TrayItem* item);

    QString category() const;
    QString id() const;
    QString title() const;
    QString status() const;
    qint32 windowId() const { return 0; }
    QString emptyText() const { return {}; }
    QString iconName() const;
    TrayPixmapList noPixmaps() const { return {}; }
    TrayToolTip toolTip() const;
    bool itemIsMenu() const { return false; }
    QDBusObjectPath menu() const;

public slots:
    void Activate(int x, int y);
    void SecondaryActivate(int x, int y);
    void ContextMenu(int x, int y);
    void Scroll(int delta, const QString& orientation);

private:
    TrayItem* item_;
};

// Registers the D-Bus forms of the tray and menu types; safe to call more than once.
void registerTrayTypes();

}  // namespace orv
