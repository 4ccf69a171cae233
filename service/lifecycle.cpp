/*
 * Ties the settings window, the desktop shell and the end of the process together. Local methods
 * and shell signals arrive here and share one Impl: primary holds the session of the registered
 * window, 0 for none, and stopping turns later window requests away. A closed window may end the
 * collector after a grace period, through the same quit() that the shell and runtime.quit use. The
 * settings are cached by start() and by each successful save; before start() the flags fall back
 * to their defaults.
 */
#include "service/lifecycle.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QProcess>
#include <QTimer>

#include "service/platform/desktop_shell.h"
#include "updates/installation/process_identity.h"

namespace orv {
namespace {

constexpr int closedWindowGraceMs = 300;
constexpr int quitDelayMs = 100;
constexpr int terminateWaitMs = 1500;
constexpr int killWaitMs = 1000;
constexpr qsizetype titleLimit = 120;
constexpr qsizetype textLimit = 512;

const Error stoppingError{"stopping", "Collector is stopping"};

// A cut never leaves half of a surrogate pair behind.
QString cut(const QString& text, qsizetype limit) {
    if (text.size() <= limit) return text;
    qsizetype length = limit;
    // With a limit of 120, a pair whose first half sits at index 119 is dropped whole and 119
    // units remain. The limit must be at least 1, since the unit before the cut is read.
    if (text[length - 1].isHighSurrogate()) --length;
    return text.left(length);
}

// The fallback answers for a missing key and also for a value that is not a JSON boolean.
bool flag(const QJsonObject& settings, const char* name, bool absent) {
    return settings.value(QLatin1String(name)).toBool(absent);
}

}  // namespace

struct Lifecycle::Impl {
    Impl(IpcServer& ipc, std::unique_ptr<DesktopShell> shell, const QString& dataDirectory,
         LifecycleOptions options)
        : ipc(ipc),
          shell(std::move(shell)),
          dataDirectory(dataDirectory),
          options(std::move(options)) {}

    // A process that is still starting does not count as idle, so a quick second request cannot
    // launch another one.
    bool settingsProcessIdle() const { return settingsProcess.state() == QProcess::NotRunning; }

    IpcServer& ipc;
    // Declared in the reverse of the order of destruction.
    std::unique_ptr<DesktopShell> shell;
    QString dataDirectory;
    LifecycleOptions options;
    QJsonObject settings;
    quint64 primary = 0;
    // Bumped by every new primary registration, so that a pending close sees it.
    quint64 registrations = 0;
    bool stopping = false;
    QProcess settingsProcess;
};

Lifecycle::Lifecycle(IpcServer& ipc, std::unique_ptr<DesktopShell> shell,
                     const QString& dataDirectory, QObject* parent)
    : Lifecycle(ipc, std::move(shell), dataDirectory, LifecycleOptions{}, parent) {}

Lifecycle::Lifecycle(IpcServer& ipc, std::unique_ptr<DesktopShell> shell,
                     const QString& dataDirectory, LifecycleOptions options, QObject* parent)
    : QObject(parent),
      impl_(std::make_unique<Impl>(ipc, std::move(shell), dataDirectory, std::move(options))) {
    // The server outlives the lifecycle and keeps its handlers: once the lifecycle is gone they
    // answer as a stopping collector would, without reaching it.
    ipc.handleWithPeer("runtime.uiOpened", this,
                       [this](quint64 session, const QJsonObject&, IpcServer::Reply reply) {
                           uiOpened(session, reply);
                       },
                       {.gone = stoppingError});
    ipc.handleWithPeer("runtime.uiClosed", this,
                       [this](quint64 session, const QJsonObject&, IpcServer::Reply reply) {
                           // An explicit close and a lost connection share this step; whichever
                           // comes second finds the session no longer primary and does nothing.
                           peerClosed(session);
                           reply(QJsonObject{{"closed", true}});
                       },
                       {.gone = QJsonObject{{"closed", true}}});
    ipc.handle("runtime.showSettings", this,
               [this](const QJsonObject&, IpcServer::Reply reply) {
                   showSettings();
                   reply(QJsonObject{{"opened", true}});
               },
               {.gone = QJsonObject{{"opened", true}}});
    ipc.handle("runtime.quit", this,
               [this](const QJsonObject&, IpcServer::Reply reply) {
                   // Answered before quit(), so the reply is handed over ahead of the
                   // runtime.stopping broadcast.
                   reply(QJsonObject{{"stopping", true}});
                   quit();
               },
               {.gone = QJsonObject{{"stopping", true}}});

    connect(&ipc, &IpcServer::peerClosed, this, &Lifecycle::peerClosed);
    DesktopShell* desktop = impl_->shell.get();
    connect(desktop, &DesktopShell::openRequested, this, &Lifecycle::showSettings);
    connect(desktop, &DesktopShell::refreshRequested, this, &Lifecycle::refreshRequested);
    connect(desktop, &DesktopShell::quitRequested, this, &Lifecycle::quit);
    connect(desktop, &DesktopShell::resumed, this, &Lifecycle::resumed);
    connect(desktop, &DesktopShell::clockChanged, this, &Lifecycle::clockChanged);
}

Lifecycle::~Lifecycle() {
    QProcess& process = impl_->settingsProcess;
    // Asks first, then forces: up to 1500 ms after terminate and up to 1000 ms after kill, so
    // destruction can block for about 2.5 seconds.
    if (!impl_->settingsProcessIdle()) {
        process.terminate();
        if (!process.waitForFinished(terminateWaitMs)) {
            process.kill();
            process.waitForFinished(killWaitMs);
        }
    }
}

void Lifecycle::start(const QJsonObject& settings) {
    impl_->settings = settings;
    impl_->shell->start();
}

int Lifecycle::exec() { return impl_->shell->exec(); }

QJsonObject Lifecycle::status() const {
    QJsonObject result = impl_->shell->capabilities();
    result.insert("uiConnected", impl_->primary != 0);
    return result;
}

void Lifecycle::notify(const QString& title, const QString& text) {
    // Reads the cached settings, so a saved change applies from the next notification on.
    if (!flag(impl_->settings, "notifications", true)) return;
    try {
        impl_->shell->notify(cut(title, titleLimit), cut(text, textLimit));
    } catch (...) {
        // A notification that cannot be shown is not worth a failure anywhere else.
    }
}

// The login registration goes first because it can be undone. If the store then fails, the earlier
// value is registered again, and the caller gets the store's error, or startup-rollback when the
// undo fails too. When the flag did not change, the shell's registration is not touched at all.
Result<QJsonObject> Lifecycle::saveSettings(const QJsonObject& settings, const Store& store) {
    const bool before = flag(impl_->settings, "startAtLogin", false);
    const bool after = flag(settings, "startAtLogin", false);
    const bool changed = before != after;
    if (changed) {
        Result<QJsonObject> registered = impl_->shell->setStartAtLogin(after);
        if (!registered.ok()) return registered.error();
    }
    Result<QJsonObject> stored = store();
    if (!stored.ok()) {
        if (changed && !impl_->shell->setStartAtLogin(before).ok()) {
            return Error{"startup-rollback",
                         "Settings were not saved and login registration could not be restored"};
        }
        return stored.error();
    }
    // Acts only on a change from off to on, and must run before the cache is replaced below
    // because it compares against the old value.
    if (flag(settings, "notifications", true) && !flag(impl_->settings, "notifications", true)) {
        impl_->shell->enableNotifications();
    }
    impl_->settings = settings;
    return stored;
}

// Everything that can fail is done before any state changes, so an error returns with the
// collector still running as before. Once the stopping flag is set, later quit() and
// showSettings() calls return at once. The answer lists this process and, if it is still alive,
// the settings process.
Result<QJsonObject> Lifecycle::quiesce() {
    const Result<updates::ProcessIdentity> self =
        updates::identifyProcess(static_cast<quint64>(QCoreApplication::applicationPid()));
    if (!self.ok()) return self.error();
    QJsonArray processes{updates::processIdentityJson(self.value())};
    if (!impl_->settingsProcessIdle()) {
        const Result<updates::ProcessIdentity> child =
            updates::identifyProcess(static_cast<quint64>(impl_->settingsProcess.processId()));
        if (!child.ok()) return child.error();
        // A settings process that ended before it was reaped has nothing left to hand over.
        if (child.value().pid != 0) processes.append(updates::processIdentityJson(child.value()));
    }
    impl_->stopping = true;
    impl_->ipc.setStopping();
    impl_->ipc.broadcast("runtime.stopping", {});
    impl_->shell->removeTrayIcon();
    return QJsonObject{{"processes", processes}};
}

void Lifecycle::showSettings() {
    if (impl_->stopping) return;
    if (impl_->primary != 0) {
        impl_->ipc.broadcast("runtime.showSettings", {});
        return;
    }
    // Covers a settings process that has started but not registered yet, or has closed its session
    // and not ended: no second one is launched beside it.
    if (!impl_->settingsProcessIdle()) return;
    QProcess& process = impl_->settingsProcess;
    // Nothing here reads the child's output; without the redirection QProcess would collect it in
    // this process's memory.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    const QString program = impl_->options.settingsProgram.isEmpty()
                                ? QCoreApplication::applicationFilePath()
                                : impl_->options.settingsProgram;
    process.start(program, {"--settings", "--data-dir", impl_->dataDirectory});
}

void Lifecycle::quit() {
    if (impl_->stopping) return;
    impl_->stopping = true;
    impl_->ipc.broadcast("runtime.stopping", {});
    // The delay gives the event loop time to deliver the broadcast and any pending reply before
    // the loop is told to end. With this object as context, the timer does nothing once the
    // lifecycle is destroyed.
    QTimer::singleShot(quitDelayMs, this, [this] {
        impl_->shell->removeTrayIcon();
        emit quitRequested();
    });
}

void Lifecycle::peerClosed(qulonglong session) {
    if (impl_->primary == 0 || impl_->primary != session) return;
    impl_->primary = 0;
    // The count is captured now and compared when the timer fires. If a window closes at count 1
    // and another registers within 300 ms, the count is 2 by then and the close is ignored.
    // Otherwise the collector quits only when the background setting is off; a missing setting
    // counts as on.
    const quint64 registrations = impl_->registrations;
    QTimer::singleShot(closedWindowGraceMs, this, [this, registrations] {
        if (impl_->stopping || impl_->registrations != registrations) return;
        if (flag(impl_->settings, "background", true)) return;
        quit();
    });
}

void Lifecycle::uiOpened(qulonglong session, const IpcServer::Reply& reply) {
    if (impl_->stopping) return reply(stoppingError);
    // A second window is told it is not primary, and the broadcast asks for the existing one to be
    // shown instead.
    if (impl_->primary != 0 && impl_->primary != session) {
        impl_->ipc.broadcast("runtime.showSettings", {});
        return reply(QJsonObject{{"primary", false}});
    }
    // A repeated call from the session that is already primary leaves the count alone and is
    // answered with true again.
    if (impl_->primary != session) ++impl_->registrations;
    impl_->primary = session;
    reply(QJsonObject{{"primary", true}});
}

}  // namespace orv
