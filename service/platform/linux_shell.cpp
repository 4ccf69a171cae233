/*
 * Connects the desktop to the shell's signals over two private bus connections. start() first
 * hooks up session end, clock changes and resume, then, if the tray is enabled, opens the session
 * bus and offers the icon to the StatusNotifierWatcher. The icon's state sits in a few flags in
 * Impl: exported covers our own objects and name on the bus, pending and added cover the watcher's
 * answer. That answer arrives asynchronously, so a registration counter tells a current reply from
 * a stale one. Notifications and the reported capabilities follow added, and teardown runs in a
 * fixed order.
 */
#include "service/platform/linux_shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>

#include "service/platform/autostart_entry.h"
#include "service/platform/clock_change_watcher.h"
#include "service/platform/dbus_menu.h"
#include "service/platform/desktop_notification.h"
#include "service/platform/resume_watcher.h"
#include "service/platform/session_end_watcher.h"
#include "service/platform/status_notifier_item.h"

namespace orv {
namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString itemPath = QStringLiteral("/StatusNotifierItem");
const QString menuPath = QStringLiteral("/MenuBar");
// Matters only while resume detection falls back to sampling: a resume may then be noticed up to
// about five seconds late.
constexpr auto resumeSampleInterval = std::chrono::seconds(5);
constexpr int registrationTimeoutMs = 5000;

// Keeps bus connection names and item names distinct when one process creates several shells,
// since Qt looks connections up by name.
std::atomic<quint64> shellSerial{0};

// D-Bus address values keep [-0-9A-Za-z_/.*] and carry every other byte as %XX.
QString escapeAddressValue(const QByteArray& bytes) {
    QString escaped;
    for (const char byte : bytes) {
        // Where char is signed, a byte above 0x7f would be negative and would not format as two
        // hex digits.
        const auto c = static_cast<unsigned char>(byte);
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                           (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '/' || c == '.' ||
                           c == '*';
        if (plain) {
            escaped += QLatin1Char(byte);
        } else {
            // Two digits, zero padded: a space (0x20) becomes %20 and byte 0x0a becomes %0a. The
            // first percent sign stays literal because no digit follows it; arg() replaces the %1
            // after it.
            escaped += QStringLiteral("%%1").arg(c, 2, 16, QLatin1Char('0'));
        }
    }
    return escaped;
}

// The address is read at each start, never cached for the process, and no bus is ever launched.
QString sessionBusAddress() {
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty()) return address;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // An unset variable reads as an empty string, which is not absolute either, so both cases end
    // without an address.
    if (!QDir::isAbsolutePath(runtime)) return {};
    const QByteArray socket = QFile::encodeName(QDir::cleanPath(runtime) + "/bus");
    struct stat status {};
    // lstat does not follow links, so the bus entry must itself be a socket, and it must belong to
    // our effective user. Otherwise the empty result leaves the shell without a session bus.
    if (::lstat(socket.constData(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
        status.st_uid != ::geteuid()) {
        return {};
    }
    return QStringLiteral("unix:path=") + escapeAddressValue(socket);
}

// Does not check that the socket exists; if it doesn't, the connection simply ends up not
// connected and resume detection samples instead.
QString systemBusAddress() {
    const QString address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address.isEmpty()) return address;
    return QStringLiteral("unix:path=/var/run/dbus/system_bus_socket");
}

QDBusConnection connectBus(const QString& address, const QString& name) {
    // Constructing from a name that was never connected gives a disconnected QDBusConnection, so
    // callers need only test isConnected() and have no separate case for a missing address.
    if (address.isEmpty()) return QDBusConnection(name);
    return QDBusConnection::connectToBus(address, name);
}

}  // namespace

struct LinuxShell::Impl {
    // Not owned: the shell owns this Impl, so the pointer stays valid for Impl's whole life.
    LinuxShell* q;
    QString dataDirectory;
    bool trayEnabled;
    QString sessionName;
    QString systemName;
    QString itemService;

    bool started = false;
    // True from just before the first registration until withdrawItem(), so a half-finished export
    // can be undone too.
    bool exported = false;
    // True only after the watcher accepted the current registration; notify() and capabilities()
    // depend on it.
    bool added = false;
    // A registration call is in flight; it keeps addTrayIcon() from sending a second one.
    bool pending = false;
    // Bumped whenever the icon's state is reset, so a late registration reply changes nothing.
    quint64 registration = 0;

    // Both connections stay empty until start(), and the session one stays empty for good when the
    // tray is disabled; hence the tests before each use at teardown.
    std::optional<QDBusConnection> session;
    std::optional<QDBusConnection> system;
    // Parent and context of everything that calls back into this state; destroyed first.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    std::unique_ptr<TrayMenu> menu;
    std::unique_ptr<TrayItem> item;
    std::unique_ptr<QDBusServiceWatcher> watcherPresence;
    std::unique_ptr<SessionEndWatcher> sessionEnd;
    std::unique_ptr<ClockChangeWatcher> clock;
    std::unique_ptr<ResumeWatcher> resume;

    Impl(LinuxShell* shell, const QString& directory, bool tray)
        : q(shell), dataDirectory(directory), trayEnabled(tray) {
        // For the first shell in process 4242 the serial is 1, giving orv-shell-session-1 and
        // org.kde.StatusNotifierItem-4242-1.
        const quint64 serial = ++shellSerial;
        sessionName = QStringLiteral("orv-shell-session-%1").arg(serial);
        systemName = QStringLiteral("orv-shell-system-%1").arg(serial);
        itemService =
            QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(serial);
    }

    bool sessionConnected() const { return session && session->isConnected(); }

    // Leaves exported alone: our objects and name can stay on the bus while the watcher's
    // knowledge of them is reset.
    void forgetIcon() {
        ++registration;
        pending = false;
        added = false;
    }

    bool exportItem() {
        if (exported) return true;
        // The item and menu are built once and survive a withdrawal, so a later export reuses them
        // and their signals are not connected twice.
        if (!item) {
            menu = std::make_unique<TrayMenu>();
            item = std::make_unique<TrayItem>(menuPath);
            QObject::connect(item.get(), &TrayItem::activated, q, &DesktopShell::openRequested);
            QObject::connect(menu.get(), &TrayMenu::triggered, q, [this](qint32 id) {
                // The ids are those of the menu's entries, 1 open, 2 refresh and 3 quit; any other
                // id is ignored. They must stay in step with TrayMenu.
                if (id == 1) emit q->openRequested();
                if (id == 2) emit q->refreshRequested();
                if (id == 3) emit q->quitRequested();
            });
        }
        // Set before registering, because withdrawItem() does nothing on the bus while this is
        // false and could not clean up after a partial failure.
        exported = true;
        // The objects go up before the name, so whoever finds the name on the bus also finds the
        // item and menu behind it. ExportAdaptors is needed because the item's D-Bus interface
        // lives in its adaptor child.
        if (!session->registerObject(itemPath, item.get(), QDBusConnection::ExportAdaptors) ||
            !session->registerObject(menuPath, menu.get(), QDBusConnection::ExportAdaptors) ||
            !session->registerService(itemService)) {
            withdrawItem();
            return false;
        }
        return true;
    }

    // Releasing the item's name is how a host learns that the icon is gone.
    void withdrawItem() {
        // Comes before the early return so that a reply still under way is discarded even when
        // nothing is exported.
        forgetIcon();
        if (!exported) return;
        exported = false;
        session->unregisterService(itemService);
        session->unregisterObject(itemPath);
        session->unregisterObject(menuPath);
    }

    void addTrayIcon() {
        // Calling this repeatedly is harmless: an icon that is registered or being registered is
        // left as it is.
        if (!trayEnabled || !sessionConnected() || added || pending) return;
        if (!exportItem()) return;
        // Example: this attempt is 1 and the watcher vanishes, so forgetIcon() makes the counter
        // 2. When it returns, forgetIcon() makes it 3 and the new attempt is 4. A late reply to
        // attempt 1 no longer matches and changes nothing.
        const quint64 attempt = ++registration;
        pending = true;
        QDBusMessage call = QDBusMessage::createMethodCall(
            watcherService, QStringLiteral("/StatusNotifierWatcher"), watcherService,
            QStringLiteral("RegisterStatusNotifierItem"));
        call << itemService;
        // Asynchronous, so a slow watcher does not block the event loop; after the timeout the
        // call finishes as an error.
        auto* reply = new QDBusPendingCallWatcher(session->asyncCall(call, registrationTimeoutMs),
                                                  context.get());
        QObject::connect(reply, &QDBusPendingCallWatcher::finished, context.get(),
                         [this, attempt](QDBusPendingCallWatcher* finished) {
                             finished->deleteLater();
                             if (attempt != registration) return;
                             pending = false;
                             // On an error, such as no watcher running, the item stays exported
                             // and the next change of the watcher's owner tries again.
                             added = !finished->isError();
                         });
    }

    // A watcher that (re)appears knows nothing of us; one that vanished took the icon with it.
    void watcherOwnerChanged(const QString& owner) {
        // Must precede addTrayIcon(), which returns at once while added or pending is still set.
        forgetIcon();
        if (!owner.isEmpty()) addTrayIcon();
    }
};

LinuxShell::LinuxShell(const QString& dataDirectory, bool trayEnabled, QObject* parent)
    : DesktopShell(parent), d(std::make_unique<Impl>(this, dataDirectory, trayEnabled)) {}

LinuxShell::~LinuxShell() {
    // Deleting the context drops the pending reply and the owner-change connection, so nothing
    // calls back into Impl during the steps below.
    d->context.reset();
    // Goes before the system bus is disconnected, since the watcher's destructor still
    // unsubscribes on that connection.
    d->resume.reset();
    d->clock.reset();
    d->sessionEnd.reset();
    d->watcherPresence.reset();
    // Needs the session connection alive and the item and menu still in place, so it comes before
    // their destruction and the disconnect.
    if (d->sessionConnected()) d->withdrawItem();
    d->item.reset();
    d->menu.reset();
    if (d->session) QDBusConnection::disconnectFromBus(d->sessionName);
    if (d->system) QDBusConnection::disconnectFromBus(d->systemName);
}

// Both tray values are still false right after start(), because the watcher's reply needs the
// event loop to run.
QJsonObject LinuxShell::capabilities() const {
    return {{"startupSupported", true},
            {"notificationsSupported", d->added},
            {"trayAvailable", d->added}};
}

Result<QJsonObject> LinuxShell::setStartAtLogin(bool enable) {
    // applicationFilePath() needs a live QCoreApplication.
    return updateAutostartEntry(autostartDirectory(), QCoreApplication::applicationFilePath(),
                                d->dataDirectory, enable);
}

void LinuxShell::notify(const QString& title, const QString& text) {
    if (!d->added) return;
    sendDesktopNotification(*d->session, title, text);
}

void LinuxShell::start() {
    // A second call would replace the watchers and connections already in use.
    if (d->started) return;
    d->started = true;

    d->sessionEnd = std::make_unique<SessionEndWatcher>();
    connect(d->sessionEnd.get(), &SessionEndWatcher::sessionEnding, this,
            &DesktopShell::quitRequested);
    d->clock = std::make_unique<ClockChangeWatcher>();
    connect(d->clock.get(), &ClockChangeWatcher::clockChanged, this, &DesktopShell::clockChanged);
    // May yield a disconnected bus; ResumeWatcher accepts that and relies on sampling.
    d->system = connectBus(systemBusAddress(), d->systemName);
    d->resume = std::make_unique<ResumeWatcher>(*d->system, &ResumeWatcher::suspendedMilliseconds,
                                                resumeSampleInterval);
    connect(d->resume.get(), &ResumeWatcher::resumed, this, &DesktopShell::resumed);

    // The returns from here on skip only the tray, as the system events are already connected.
    if (!d->trayEnabled) return;
    d->session = connectBus(sessionBusAddress(), d->sessionName);
    if (!d->session->isConnected()) return;
    d->watcherPresence = std::make_unique<QDBusServiceWatcher>(
        watcherService, *d->session, QDBusServiceWatcher::WatchForOwnerChange);
    // Connected before the first attempt, so a watcher that starts between the two steps still
    // triggers a registration.
    connect(d->watcherPresence.get(), &QDBusServiceWatcher::serviceOwnerChanged, d->context.get(),
            [this](const QString&, const QString&, const QString& owner) {
                d->watcherOwnerChanged(owner);
            });
    d->addTrayIcon();
}

int LinuxShell::exec() { return QCoreApplication::exec(); }

void LinuxShell::removeTrayIcon() {
    if (d->sessionConnected()) d->withdrawItem();
}

// The notification server needs nothing switched on.
void LinuxShell::enableNotifications() {}

}  // namespace orv
