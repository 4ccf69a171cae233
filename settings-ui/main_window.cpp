/*
 * Builds the settings window and keeps it in step with the collector over one shared IpcClient.
 * build() lays out the sidebar and the page stack and wires the signals; from then on events drive
 * the window: ready reloads it, notifications refresh what they name, and disconnected locks the
 * actions. Sidebar clicks go through the button group to showPage, whose index picks both the
 * stack page and its texts. The generation is shared state: applyGeneration stores it and hands it
 * to the reports and discovery panels, -1 marks a lost connection, and updateActions derives the
 * buttons' enabled state from it.
 */
#include "settings-ui/main_window.h"

#include <QButtonGroup>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTableView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/ipc_client.h"
#include "settings-ui/access_setup.h"
#include "settings-ui/appearance.h"
#include "settings-ui/cloud_settings.h"
#include "settings-ui/discovery_panel.h"
#include "settings-ui/email_notifications.h"
#include "settings-ui/main_window_impl.h"
#include "settings-ui/navigation_icon.h"
#include "settings-ui/operation_error.h"
#include "settings-ui/reports_panel.h"
#include "settings-ui/updates_panel.h"

namespace orv {
namespace {

struct PageText {
    const char* navigation;
    const char* title;
    const char* subtitle;
};

// Indexed by MainWindow::Page, so the entries must keep the enum's order. A new page needs an enum
// value, an entry here, a place in pageBuilt and a branch in build().
constexpr PageText kPages[] = {
    {"Printers", "Printer fleet", "Spot issues, check supplies and keep your fleet ready."},
    {"Cloud sync", "Cloud sync", "Connect your fleet and choose when it syncs."},
    {"Reports", "Reports & backup", "Explore usage, export records and manage backups."},
    {"Discovery", "Discover printers", "Find nearby printers and add them to your fleet."},
    {"Email", "Email notifications", "Choose printer events and review email notifications."},
    {"Settings", "Settings", "Set polling, supply alerts and background monitoring."},
    {"Access", "Collector access", "See what this collector may monitor and share."},
    {"Updates", "Updates", "View Cloud alignment or review updates for this installation."},
};
constexpr int kPageCount = int(std::size(kPages));

// Pages whose panels this build carries; the others get neither a button nor content.
bool pageBuilt(int index) {
    return index == MainWindow::FleetPage || index == MainWindow::CloudPage ||
           index == MainWindow::ReportsPage || index == MainWindow::DiscoveryPage ||
           index == MainWindow::EmailPage || index >= MainWindow::SettingsPage;
}

}  // namespace

// The model shares the window's client. The widget pointers stay null until build() runs.
MainWindow::Impl::Impl(MainWindow* owner, IpcClient& ipc)
    : window(owner), client(ipc), model(ipc) {}

// Called once, from the constructor, and dependent on its order: the pages must exist before
// showPage and the panel connections use them, and updateActions comes last because it
// dereferences the action buttons without a null check.
void MainWindow::Impl::build() {
    window->setWindowTitle(QStringLiteral("ORV Harborlamp"));
    window->resize(1240, 840);
    window->setMinimumSize(1020, 700);
    applyAppearance(window);
    window->setWindowIcon(QIcon(QStringLiteral(":/branding/harborlamp.png")));

    auto* shell = new QWidget(window);
    shell->setObjectName(QStringLiteral("appShell"));
    auto* shellLayout = new QHBoxLayout(shell);
    shellLayout->setContentsMargins(0, 0, 0, 0);
    shellLayout->setSpacing(0);

    auto* sidebar = new QWidget(shell);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(176);
    auto* sidebarLayout = new QVBoxLayout(sidebar);
    sidebarLayout->setContentsMargins(14, 24, 14, 18);
    sidebarLayout->setSpacing(7);
    auto* brand = new QHBoxLayout;
    auto* mark = new QLabel(sidebar);
    mark->setObjectName(QStringLiteral("brandMark"));
    mark->setFixedSize(40, 40);
    mark->setAlignment(Qt::AlignCenter);
    // Reads back the window icon, so it has to follow setWindowIcon above.
    mark->setPixmap(window->windowIcon().pixmap(40, 40));
    brand->addWidget(mark);
    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    auto* name = new QLabel(QStringLiteral("ORV"), sidebar);
    name->setObjectName(QStringLiteral("brandName"));
    auto* product = new QLabel(QStringLiteral("HARBORLAMP"), sidebar);
    product->setObjectName(QStringLiteral("brandProduct"));
    names->addWidget(name);
    names->addWidget(product);
    brand->addLayout(names);
    brand->addStretch();
    sidebarLayout->addLayout(brand);
    sidebarLayout->addSpacing(30);
    shellLayout->addWidget(sidebar);

    auto* content = new QWidget(shell);
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(24, 24, 24, 16);
    contentLayout->setSpacing(16);
    auto* header = new QVBoxLayout;
    header->setSpacing(6);
    pageTitle = new QLabel(content);
    pageTitle->setObjectName(QStringLiteral("pageTitle"));
    pageSubtitle = new QLabel(content);
    pageSubtitle->setObjectName(QStringLiteral("pageSubtitle"));
    pageSubtitle->setWordWrap(true);
    header->addWidget(pageTitle);
    header->addWidget(pageSubtitle);
    contentLayout->addLayout(header);
    pages = new QStackedWidget(content);
    pages->setObjectName(QStringLiteral("mainPages"));
    contentLayout->addWidget(pages, 1);
    shellLayout->addWidget(content, 1);

    navigation = new QButtonGroup(window);
    navigation->setExclusive(true);
    for (int index = 0; index < kPageCount; ++index) {
        // The stretch goes in just before the Settings button, which pushes Settings, Access and
        // Updates to the bottom of the sidebar.
        if (index == SettingsPage) sidebarLayout->addStretch();
        if (!pageBuilt(index)) continue;
        auto* button = new QPushButton(QString::fromUtf8(kPages[index].navigation), sidebar);
        button->setObjectName(QStringLiteral("nav%1").arg(index));
        button->setProperty("navigation", true);
        // An invalid QColor makes navigationIcon fall back to the theme's colour.
        button->setIcon(navigationIcon(index, QColor()));
        button->setIconSize(QSize(20, 20));
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        // The button's id is the page index, which idClicked later passes on to showPage.
        navigation->addButton(button, index);
        sidebarLayout->addWidget(button);
    }
    QObject::connect(navigation, &QButtonGroup::idClicked, window,
                     [this](int index) { showPage(index); });
    // setChecked does not emit idClicked, so this only marks the button; the showPage call below,
    // once the stack is filled, sets the page and its header.
    navigation->button(FleetPage)->setChecked(true);

    // A page this build lacks holds an empty widget, so that stack index and page id agree.
    for (int index = 0; index < kPageCount; ++index) {
        QWidget* page = nullptr;
        if (index == FleetPage) {
            page = buildFleetPage();
        } else if (index == CloudPage) {
            page = cloudPage = new CloudSettings(client);
        } else if (index == ReportsPage) {
            auto* scroll = new QScrollArea;
            scroll->setObjectName(QStringLiteral("reportsPage"));
            scroll->setFrameShape(QFrame::NoFrame);
            scroll->setWidgetResizable(true);
            // The stack holds the scroll area as the page, while reportsPanel keeps the panel
            // inside it, which applyGeneration needs.
            scroll->setWidget(reportsPanel = new ReportsPanel(client));
            page = scroll;
        } else if (index == DiscoveryPage) {
            page = discoveryPanel = new DiscoveryPanel(client);
        } else if (index == EmailPage) {
            page = new EmailNotifications(client);
        } else if (index == SettingsPage) {
            page = buildSettingsPage();
        } else if (index == AccessPage) {
            page = accessPage = new AccessSetup(client);
        } else if (index == UpdatesPage) {
            page = new UpdatesPanel(client);
        } else {
            page = new QWidget;
        }
        // The stack takes ownership here, which is why the panels above are created without a
        // parent.
        pages->addWidget(page);
    }
    showPage(FleetPage);

    window->setCentralWidget(shell);
    window->statusBar();
    // click() rather than showPage() moves the checked sidebar button along with the page, since
    // it emits idClicked like a user's click.
    QObject::connect(accessPage, &AccessSetup::requestUpdates, window,
                     [this] { navigation->button(UpdatesPage)->click(); });
    QObject::connect(accessPage, &AccessSetup::requestCloudLogin, window, [this] {
        navigation->button(CloudPage)->click();
        cloudPage->focusSignIn();
    });
    QObject::connect(discoveryPanel, &DiscoveryPanel::printerAdded, window,
                     [this] { model.reload(); });
    // The cloud page's state object carries the generation for the whole window, so each change of
    // it passes through applyGeneration.
    QObject::connect(cloudPage, &CloudSettings::stateChanged, window,
                     [this](const Json& state) { applyGeneration(state); });

    // The search is recursive and must follow the filling of the stack, or tables inside the pages
    // would be missed. It also finds QTableWidgets, which derive from QTableView. The fleet table
    // is left out of the 38-pixel row height below.
    for (QTableView* table : shell->findChildren<QTableView*>()) {
        table->setShowGrid(false);
        // Tab moves on to the page's next control; the arrow keys move inside the table.
        table->setTabKeyNavigation(false);
        table->verticalHeader()->hide();
        table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        if (table != fleetTable) table->verticalHeader()->setDefaultSectionSize(38);
    }
    // A QTreeWidget is not a QTableView, so the loop above does not reach it.
    readingsTree->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    // The window is the context object of the three client connections, which lets the destructor
    // cut them with a single disconnect.
    QObject::connect(
        &client, &IpcClient::notification, window,
        [this](const QString& event, const Json& params) { handleNotification(event, params); });
    QObject::connect(&client, &IpcClient::disconnected, window, [this] { connectionLost(); });
    QObject::connect(&client, &IpcClient::ready, window, [this] { reload(); });
    updateActions();
}

// The index addresses kPages directly, so anything outside 0 to 7 is ignored, including the -1
// that Qt uses for a button without an id.
void MainWindow::Impl::showPage(int index) {
    if (index < 0 || index >= kPageCount) return;
    pages->setCurrentIndex(index);
    pageTitle->setText(QString::fromUtf8(kPages[index].title));
    pageSubtitle->setText(QString::fromUtf8(kPages[index].subtitle));
}

// A timeout of 0 keeps the message until another one replaces it or it is cleared.
void MainWindow::Impl::showStatus(const QString& message, int timeoutMs) {
    window->statusBar()->showMessage(message, timeoutMs);
}

void MainWindow::Impl::showFailure(const QString& message) {
    showStatus(message);
    showOperationError(window, QStringLiteral("Operation failed"), message);
}

// Runs when the client reports ready. The generation is not set here: it arrives through the cloud
// page's stateChanged, and the actions stay disabled until then.
void MainWindow::Impl::reload() {
    if (!client.isReady()) return;
    model.reload();
    cloudPage->reload();
    accessPage->reload();
    loadPreferences();
    loadRuntimeInfo();
    showStatus(QStringLiteral("Connected to the local collector"), 5000);
}

void MainWindow::Impl::loadRuntimeInfo() {
    // Each request takes a new number and only the latest reply counts. With two requests out,
    // numbered 1 and 2, the reply to 1 finds the counter at 2 and is dropped. The guard is tested
    // first because the counter belongs to an Impl that goes with the window.
    const quint64 serial = ++runtimeInfoCounter;
    client.call(QStringLiteral("runtime.info"), {},
                [this, guard = QPointer<MainWindow>(window), serial](Result<QJsonObject> reply) {
                    if (!guard || serial != runtimeInfoCounter || !reply.ok()) return;
                    applyRuntimeInfo(reply.value());
                });
}

// A missing or non-numeric generation becomes 0, not -1, so a state without one still counts as
// connected and lets updateActions enable the buttons.
void MainWindow::Impl::applyGeneration(const QJsonObject& state) {
    const QJsonValue value = state.value(u"generation");
    generation = value.isDouble() ? value.toInteger() : 0;
    reportsPanel->setGeneration(generation);
    discoveryPanel->setGeneration(generation);
    updateActions();
}

// Puts the window back to its unconnected state: -1 goes to both panels as well, so that they do
// not keep a number from the lost connection.
void MainWindow::Impl::connectionLost() {
    generation = -1;
    reportsPanel->setGeneration(-1);
    discoveryPanel->setGeneration(-1);
    // Makes a runtime.info reply still on its way stale, so it cannot be applied after the loss.
    ++runtimeInfoCounter;
    // Open editors and failure boxes are dialogs below the window too, so they close with the
    // connection. Those already hidden are skipped.
    for (QDialog* dialog : window->findChildren<QDialog*>()) {
        if (dialog->isVisible()) dialog->close();
    }
    updateActions();
    showStatus(QStringLiteral("Collector disconnected. Reopen settings to reconnect."));
}

// Each event reloads just the part it names; unknown events fall through without effect.
void MainWindow::Impl::handleNotification(const QString& event, const Json& params) {
    if (event == QLatin1String("settings.changed")) {
        loadPreferences();
    } else if (event == QLatin1String("printers.changed")) {
        model.reload();
    } else if (event == QLatin1String("printer.changed")) {
        const QString id = params.value(u"id").toString();
        model.updatePrinter(id);
        // Without the empty check, an event lacking an id would match the empty selectedId that
        // stands for no selection.
        if (!id.isEmpty() && id == selectedId) {
            loadDetails();
            loadHistory(0);
        }
    } else if (event == QLatin1String("storage.changed")) {
        showStatus(params.value(u"error").toString());
    }
}

// Recomputes every action button from current state, so it must be called after a change to any of
// its inputs. A generation of -1 disables them all, even while the client is ready.
void MainWindow::Impl::updateActions() {
    const bool ready = client.isReady() && generation >= 0;
    const bool selected = !selectedId.isEmpty();
    addButton->setEnabled(ready);
    // Editing needs the selected printer's loaded configuration, not just its id, so this button
    // can stay disabled while Remove is enabled.
    editButton->setEnabled(ready && !selectedConfig.isEmpty());
    removeButton->setEnabled(ready && selected);
    refreshSelectedButton->setEnabled(ready && selected);
    refreshAllButton->setEnabled(ready);
    // Paging waits for a running load to end. Going back needs a cursor depth of 2 or more, so a
    // depth of 1 leaves the button disabled.
    previousPageButton->setEnabled(ready && model.cursorDepth() >= 2 && !model.isLoading());
    nextPageButton->setEnabled(ready && model.hasMorePages() && !model.isLoading());
    olderEventsButton->setEnabled(ready && selected && historyCursor > 0);
    saveSettingsButton->setEnabled(ready && !savingPreferences);
}

// Impl only stores the window pointer while it is constructed; the widgets are made in build(),
// when the QMainWindow base is complete.
MainWindow::MainWindow(IpcClient& client, QWidget* parent)
    : QMainWindow(parent), impl_(std::make_unique<Impl>(this, client)) {
    impl_->build();
}

MainWindow::~MainWindow() {
    // Nothing may reach the Impl while it and then the widgets go.
    QObject::disconnect(&impl_->client, nullptr, this, nullptr);
    // takeCentralWidget hands over ownership, so the pages and their views are deleted here, while
    // the Impl and the model inside it still exist. Left to the base class, they would outlive
    // both.
    delete takeCentralWidget();
}

}  // namespace orv
