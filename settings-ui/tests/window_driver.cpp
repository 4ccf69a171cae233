// Preloaded into the real settings program (LD_PRELOAD) so that a test can use its window as a
// user would: once the application exists it reads one command at a time from
// $ORV_WINDOW_DRIVER/command ("click <object name>" on a push button, "close"), and keeps
// $ORV_WINDOW_DRIVER/state.json up to date: every push button's enabled state and every label's
// text in the installer download box.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QTimer>
#include <QWidget>

namespace {

constexpr int kPollMs = 50;

QList<QWidget*> windows() { return QApplication::topLevelWidgets(); }

QPushButton* button(const QString& name) {
    for (QWidget* window : windows()) {
        if (auto* found = window->findChild<QPushButton*>(name)) return found;
    }
    return nullptr;
}

void writeState(const QString& directory) {
    QJsonObject buttons;
    QJsonArray labels;
    for (QWidget* window : windows()) {
        for (QPushButton* candidate : window->findChildren<QPushButton*>()) {
            if (!candidate->objectName().isEmpty()) {
                buttons[candidate->objectName()] = candidate->isEnabled();
            }
        }
        if (auto* box = window->findChild<QWidget*>("installerDownloadPanel")) {
            for (QLabel* label : box->findChildren<QLabel*>()) labels.append(label->text());
        }
    }
    QSaveFile state(directory + "/state.json");
    if (!state.open(QIODevice::WriteOnly)) return;
    state.write(QJsonDocument(QJsonObject{{"buttons", buttons}, {"installer", labels}}).toJson());
    state.commit();
}

void poll(const QString& directory) {
    QFile command(directory + "/command");
    if (command.open(QIODevice::ReadOnly)) {
        const QStringList words = QString::fromUtf8(command.readAll()).trimmed().split(' ');
        command.remove();
        if (words.value(0) == "click") {
            if (QPushButton* target = button(words.value(1))) target->click();
        } else if (words.value(0) == "close") {
            for (QWidget* window : windows()) window->close();
        }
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
