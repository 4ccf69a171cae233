// Preloaded into the real settings program (LD_PRELOAD) so that a test can use its window as a
// user would: once the application exists it reads one command at a time from
// $ORV_WINDOW_DRIVER/command ("click <object name>" on a push button, "save <path>" to answer the
// next file dialog with the path, "show <object name>" to scroll a widget into view, "shot <path>"
// for a PNG of the main window, "close"), and keeps
// $ORV_WINDOW_DRIVER/state.json up to date: every push button's enabled state, every label's text
// in the installer download box, the text of every label with an object name, and how many
// commands have run.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QTimer>
#include <QWidget>

#include "settings-ui/tests/file_dialogs.h"

namespace {

constexpr int kPollMs = 50;

// Commands run so far, reported with the state written after each.
int commandsRun = 0;

QList<QWidget*> windows() { return QApplication::topLevelWidgets(); }

QPushButton* button(const QString& name) {
    for (QWidget* window : windows()) {
        if (auto* found = window->findChild<QPushButton*>(name)) return found;
    }
    return nullptr;
}

void writeState(const QString& directory) {
    QJsonObject buttons;
    QJsonArray installer;
    QJsonObject labels;
    for (QWidget* window : windows()) {
        for (QPushButton* candidate : window->findChildren<QPushButton*>()) {
            if (!candidate->objectName().isEmpty()) {
                buttons[candidate->objectName()] = candidate->isEnabled();
            }
        }
        if (auto* box = window->findChild<QWidget*>("installerDownloadPanel")) {
            for (QLabel* label : box->findChildren<QLabel*>()) installer.append(label->text());
        }
        for (QLabel* label : window->findChildren<QLabel*>()) {
            if (!label->objectName().isEmpty()) labels[label->objectName()] = label->text();
        }
    }
    QSaveFile state(directory + "/state.json");
    if (!state.open(QIODevice::WriteOnly)) return;
    state.write(QJsonDocument(QJsonObject{{"buttons", buttons},
                                          {"installer", installer},
                                          {"labels", labels},
                                          {"commands", commandsRun}})
                    .toJson());
    state.commit();
}

void poll(const QString& directory) {
    QFile command(directory + "/command");
    if (command.open(QIODevice::ReadOnly)) {
        const QString line = QString::fromUtf8(command.readAll()).trimmed();
        const QStringList words = line.split(' ');
        const QString argument = line.section(' ', 1);
        command.remove();
        if (words.value(0) == "click") {
            if (QPushButton* target = button(words.value(1))) target->click();
        } else if (words.value(0) == "save") {
            orv::test::answerFileDialog(argument);
        } else if (words.value(0) == "show") {
            for (QWidget* window : windows()) {
                QWidget* target = window->findChild<QWidget*>(argument);
                for (QWidget* up = target; up != nullptr; up = up->parentWidget()) {
                    if (auto* area = qobject_cast<QScrollArea*>(up))
                        area->ensureWidgetVisible(target);
                }
            }
        } else if (words.value(0) == "shot") {
            for (QWidget* window : windows()) {
                if (window->isVisible() && window->inherits("QMainWindow")) {
                    window->grab().save(argument);
                }
            }
        } else if (words.value(0) == "close") {
            for (QWidget* window : windows()) window->close();
        }
        ++commandsRun;
    }
    writeState(directory);
}

void startDriver() {
    // The driver is this program's alone: what the program starts, such as the desktop's opener,
    // runs without it (and without a sanitizer runtime preloaded ahead of it).
    qunsetenv("LD_PRELOAD");
    const QString directory = qEnvironmentVariable("ORV_WINDOW_DRIVER");
    if (directory.isEmpty() || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr)
        return;
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, [directory] { poll(directory); });
    timer->start(kPollMs);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(startDriver)
