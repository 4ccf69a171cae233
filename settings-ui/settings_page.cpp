// The settings page of the main window: the collector's monitoring preferences and quitting.
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTableView>
#include <QVBoxLayout>

#include "core/ipc_client.h"
#include "settings-ui/form_layout.h"
#include "settings-ui/main_window_impl.h"
#include "settings-ui/printer_overview.h"
#include "settings-ui/smtp_settings.h"

namespace orv {
namespace {

// The range goes in before the value because a new QSpinBox stops at 99 and setValue clamps to the
// current range: set first, 1800 would become 99.
QSpinBox* spinBox(int minimum, int maximum, const char* suffix, int value, QWidget* parent) {
    auto* box = new QSpinBox(parent);
    box->setRange(minimum, maximum);
    box->setSuffix(QString::fromUtf8(suffix));
    box->setValue(value);
    box->setFixedWidth(180);
    return box;
}

QCheckBox* checkBox(const char* text, const char* objectName, QWidget* parent) {
    auto* box = new QCheckBox(QString::fromUtf8(text), parent);
    box->setObjectName(QLatin1String(objectName));
    return box;
}

}  // namespace

// Builds the page once and keeps the editable widgets in members. The values set here are only
// placeholders: loadPreferences() replaces them with the collector's, and applyRuntimeInfo()
// decides whether the last two boxes can be used.
QWidget* MainWindow::Impl::buildSettingsPage() {
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);
    layout->setAlignment(Qt::AlignTop);

    auto* group = new QGroupBox(QStringLiteral("Monitoring preferences"), page);
    auto* form = new QFormLayout(group);
    // The interval is held in seconds, so the start value 1800 is the 30 minutes named in the note
    // below. loadPreferences() falls back to the same 1800 when the reply has no interval, so
    // change all three together.
    pollInterval = spinBox(15, 3600, " seconds", 1800, group);
    pollInterval->setObjectName(QStringLiteral("pollInterval"));
    lowTonerThreshold = spinBox(0, 100, "%", 20, group);
    backgroundCheck =
        checkBox("Keep monitoring when this window closes", "backgroundMonitoring", group);
    backgroundCheck->setChecked(true);
    loginStartCheck = checkBox("Start monitoring when I sign in", "loginStartup", group);
    // This box and the notifications box stay disabled until applyRuntimeInfo() learns that the
    // platform supports them.
    loginStartCheck->setEnabled(false);
    notificationsCheck = checkBox("Show printer notifications", "printerNotifications", group);
    notificationsCheck->setEnabled(false);
    form->addRow(QStringLiteral("Printer polling interval"), pollInterval);
    form->addRow(QStringLiteral("Low toner threshold"), lowTonerThreshold);
    form->addRow(backgroundCheck);
    form->addRow(loginStartCheck);
    form->addRow(notificationsCheck);
    configureFormLayout(form, 168);
    layout->addWidget(group);

    auto* note = new QLabel(QStringLiteral("Printer polling is separate from the daily cloud "
                                           "upload. The default polling interval is 30 minutes."),
                            page);
    note->setWordWrap(true);
    layout->addWidget(note);
    saveSettingsButton = new QPushButton(QStringLiteral("Save settings"), page);
    saveSettingsButton->setProperty("primary", true);
    layout->addWidget(saveSettingsButton, 0, Qt::AlignLeft);
    // The form is made without a parent; adding it to the layout makes it a child of the page,
    // which then owns it. It saves through its own button, so savePreferences() does not touch its
    // fields.
    layout->addWidget(new SmtpSettings(client));
    layout->addSpacing(24);
    auto* quit = new QPushButton(QStringLiteral("Quit Harborlamp and stop monitoring"), page);
    quit->setObjectName(QStringLiteral("quitHarborlamp"));
    layout->addWidget(quit, 0, Qt::AlignLeft);
    layout->addStretch();
    scroll->setWidget(page);

    // With the window as context object, the connection ends when the window is destroyed, so the
    // lambda is not run on its behalf afterwards.
    QObject::connect(saveSettingsButton, &QPushButton::clicked, window,
                     [this] { savePreferences(); });
    QObject::connect(quit, &QPushButton::clicked, window, [this] {
        client.call(QStringLiteral("runtime.quit"), {}, [](const Result<QJsonObject>&) {});
    });
    return scroll;
}

void MainWindow::Impl::loadPreferences() {
    if (!client.isReady()) return;
    // Numbers the request so that only the newest reply is used. With two loads out, the counter
    // stands at 2 and the reply carrying serial 1 is dropped, even if it arrives last.
    const quint64 serial = ++preferencesCounter;
    client.call(
        QStringLiteral("settings.get"), {},
        [this, guard = QPointer<MainWindow>(window), serial](Result<QJsonObject> reply) {
            // The guard has to be tested first: preferencesCounter is read through this, which may
            // be used only while the window exists.
            if (!guard || serial != preferencesCounter) return;
            if (!reply.ok()) {
                showStatus(reply.error().message);
                return;
            }
            // The whole reply is kept, not just the five values shown, because savePreferences()
            // starts from it and so sends keys this page does not know back unchanged.
            settings = reply.value();
            // The spin box clamps what it is given to 15..3600, so a stored interval of 5 is shown
            // as 15, and saved as 15 next time.
            pollInterval->setValue(int(settings.value(u"intervalSeconds").toInteger(1800)));
            lowTonerThreshold->setValue(int(settings.value(u"lowTonerPercent").toInteger(20)));
            // Reads the threshold back from the spin box, so the overview and the table get the
            // clamped number: a stored 150 reaches them as 100. The setValue above must therefore
            // come first.
            overview->setPrinter(selectedPrinter, lowTonerThreshold->value());
            fleetTable->setProperty("lowTonerPercent", lowTonerThreshold->value());
            // Setting a dynamic property does not repaint a widget, so the rows are redrawn
            // explicitly with the new threshold.
            fleetTable->viewport()->update();
            backgroundCheck->setChecked(settings.value(u"background").toBool(true));
            loginStartCheck->setChecked(settings.value(u"startAtLogin").toBool(false));
            notificationsCheck->setChecked(settings.value(u"notifications").toBool(true));
            updateActions();
        });
}

// A missing flag counts as unsupported. Only the enabled state changes here; a disabled box keeps
// its check mark, and savePreferences() still sends it.
void MainWindow::Impl::applyRuntimeInfo(const QJsonObject& info) {
    loginStartCheck->setEnabled(info.value(u"startupSupported").toBool(false));
    notificationsCheck->setEnabled(info.value(u"notificationsSupported").toBool(false));
}

void MainWindow::Impl::savePreferences() {
    // Edits a copy, so a refused save leaves settings as the collector last reported it.
    QJsonObject changed = settings;
    changed.insert(u"intervalSeconds", pollInterval->value());
    changed.insert(u"lowTonerPercent", lowTonerThreshold->value());
    changed.insert(u"background", backgroundCheck->isChecked());
    changed.insert(u"startAtLogin", loginStartCheck->isChecked());
    changed.insert(u"notifications", notificationsCheck->isChecked());
    savingPreferences = true;
    updateActions();
    client.call(QStringLiteral("settings.save"),
                {{"generation", generation}, {"settings", changed}},
                [this, guard = QPointer<MainWindow>(window)](Result<QJsonObject> reply) {
                    if (!guard) return;
                    // Cleared before the result is looked at, so that a failed save also ends the
                    // saving state and the user can try again.
                    savingPreferences = false;
                    updateActions();
                    if (!reply.ok()) {
                        showFailure(reply.error().message);
                        return;
                    }
                    // What the collector returned, not what was sent, becomes the base of the next
                    // save.
                    settings = reply.value();
                    showStatus(QStringLiteral("Settings saved"), 5000);
                });
}

}  // namespace orv
