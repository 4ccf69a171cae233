// The library's one exported function: the settings window's whole process life.
#include <cstring>
#include <iostream>
#include <memory>

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "core/build_info.h"
#include "core/crash_reporting.h"
#include "core/data_directory.h"
#include "core/ipc_client.h"
#include "settings-ui/collector_connection.h"
#include "settings-ui/main_window.h"
#include "settings-ui/settings_session.h"

namespace {

// The settings window's identity on the desktop, apart from the collector's tray.
constexpr char kDesktopFileName[] = "org.harborlamp.OrvSettings";
// Counted from just before the event loop starts, so it has to cover connecting as well as the two
// 500 ms steps of the updates check.
constexpr int kSmokeWatchdogMs = 5000;
constexpr int kSmokeCloseMs = 150;
constexpr int kSmokeStepMs = 500;
constexpr int kSmokeReadyCloseMs = 100;

void printLine(const QJsonObject& object) {
    // Compact JSON keeps each object on one line, and endl flushes it, so a program reading
    // through a pipe gets it at once.
    std::cout << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

// One flag for each --smoke option, all false in a normal run. The lambdas below keep their own
// copies.
struct SmokeChecks {
    bool updates = false;
    bool close = false;
    bool ready = false;
    bool stay = false;
};

// The development checks, once the collector accepted this window as its primary one.
void runSmokeChecks(const SmokeChecks& smoke, orv::MainWindow* window) {
    const QPointer<orv::MainWindow> guard(window);
    // Opens the page behind "nav7" after 500 ms and reports what is visible 500 ms later. Exit
    // code 3 means the button was missing or disabled. Code 0 only means the line was printed; the
    // result is in its two values.
    if (smoke.updates) {
        QTimer::singleShot(kSmokeStepMs, window, [guard] {
            auto* updates = guard->findChild<QPushButton*>(QStringLiteral("nav7"));
            if (updates == nullptr || !updates->isEnabled()) {
                QCoreApplication::exit(3);
                return;
            }
            updates->click();
            QTimer::singleShot(kSmokeStepMs, guard, [guard] {
                const auto* fleet = guard->findChild<QPushButton*>(QStringLiteral("nav0"));
                const auto* state = guard->findChild<QLabel*>(QStringLiteral("updateState"));
                printLine({{"monitorEnabled", fleet != nullptr && fleet->isEnabled()},
                           {"updatesVisible", state != nullptr && state->isVisible()}});
                QCoreApplication::exit(0);
            });
        });
    }
    // Both checks print the same line, but only the ready check then closes the window; the stay
    // check leaves it open.
    if (smoke.ready || smoke.stay) {
        printLine({{"uiReady", true}});
        if (smoke.ready) {
            QTimer::singleShot(kSmokeReadyCloseMs, window, [guard] { guard->close(); });
        }
    }
}

// Sets up the application, crash reporting, the client and the window in that order, runs the
// event loop and returns its exit code. The codes set here are 0 when the collector is stopping or
// another window is the primary one, 2 from the watchdog and 3 from the updates check.
int runSettings(int argc, char** argv) {
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopFileName));
    QCoreApplication::setApplicationName(QString::fromLatin1(orv::kApplicationName));

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption dataDir("data-dir", "Native collector data directory", "directory");
    const QCommandLineOption smokeUpdates("smoke-updates", "Development update setup/access check");
    const QCommandLineOption smokeClose("smoke-close", "Development window lifecycle check");
    const QCommandLineOption smokeReady("smoke-ready", "Development authenticated settings check");
    const QCommandLineOption smokeStay("smoke-stay", "Development persistent settings check");
    parser.addOptions({dataDir, smokeUpdates, smokeClose, smokeReady, smokeStay});
    // Handles --help and unknown options by itself and ends the process, so the code below sees
    // valid options only.
    parser.process(app);
    const SmokeChecks smoke{parser.isSet(smokeUpdates), parser.isSet(smokeClose),
                            parser.isSet(smokeReady), parser.isSet(smokeStay)};

    const QString dataDirectory = orv::resolveDataDirectory(parser.value(dataDir));
    bool crashReportingStarted = false;
    orv::initializeCrashReporting(crashReportingStarted, QDir(dataDirectory).absolutePath(),
                                  QStringLiteral("settings"));

    auto client = std::make_unique<orv::IpcClient>();
    auto window = std::make_unique<orv::MainWindow>(*client);
    QApplication::setWindowIcon(window->windowIcon());
    window->show();

    orv::IpcClient* ipc = client.get();
    orv::MainWindow* main = window.get();
    // Registers the window each time the client becomes ready. A failed reply leaves the window
    // open and unregistered. A reply without "primary" counts as false, and this process then ends
    // in favour of the primary window.
    QObject::connect(ipc, &orv::IpcClient::ready, main, [ipc, main, smoke] {
        ipc->call(QStringLiteral("runtime.uiOpened"), {},
                  [guard = QPointer<orv::MainWindow>(main), smoke](auto reply) {
                      if (!guard || !reply.ok()) return;
                      if (!reply.value().value(u"primary").toBool(false)) {
                          QCoreApplication::exit(0);
                          return;
                      }
                      guard->setProperty("registeredUi", true);
                      runSmokeChecks(smoke, guard);
                  });
    });
    QObject::connect(ipc, &orv::IpcClient::notification, main,
                     [main](const QString& event, const orv::Json&) {
                         if (event == QLatin1String("runtime.stopping")) {
                             QCoreApplication::exit(0);
                         } else if (event == QLatin1String("runtime.showSettings")) {
                             // Brings a minimised window back before raising it and asking for the
                             // focus.
                             main->showNormal();
                             main->raise();
                             main->activateWindow();
                         }
                     });

    // These two checks go on only after the collector has accepted the window; without a limit
    // they would wait forever if it never did.
    if (smoke.ready || smoke.updates) {
        // Precise: a coarse timer may fire up to 5 % early.
        QTimer::singleShot(kSmokeWatchdogMs, Qt::PreciseTimer, &app,
                           [] { QCoreApplication::exit(2); });
    }
    // Runs once the event loop has started, when the handlers above are connected and no signal
    // can be missed.
    QTimer::singleShot(0, main, [ipc, main, dataDirectory] {
        orv::connectToCollector(*ipc, *main, dataDirectory);
    });
    if (smoke.close) QTimer::singleShot(kSmokeCloseMs, main, [main] { main->close(); });

    const int code = QApplication::exec();
    // Ownership passes on here, so ipc and main must not be used after this line. Crash reporting
    // is closed last, so that it is still open while the session ends.
    orv::endSettingsSession(std::move(window), std::move(client));
    orv::closeCrashReporting(crashReportingStarted);
    return code;
}

}  // namespace

// C linkage and default visibility let the function be looked up in the library by its plain name.
// A lone --version is answered before QApplication exists and so needs no display. With further
// arguments it reaches the parser, which has no such option and exits with an error.
extern "C" __attribute__((visibility("default"))) int orvSettingsMain(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "ORV Harborlamp native " << orv::build_info::version << std::endl;
        return 0;
    }
    return runSettings(argc, argv);
}
