/*
 * Declares the state and handlers behind MainWindow, shared by the sources that implement its
 * pages. The constructor stores the window and the client, and build() must run before the other
 * handlers, because they use widget pointers that start as null. Replies and notifications change
 * the selection, cursor and generation fields, and updateActions reads these to enable the
 * buttons. The counters number requests so that late replies can be told apart.
 */
#pragma once

#include <QJsonObject>
#include <QString>

#include "core/json.h"
#include "settings-ui/main_window.h"
#include "settings-ui/printer_model.h"

class QButtonGroup;
class QCheckBox;
class QSpinBox;
class QLabel;
class QModelIndex;
class QPushButton;
class QStackedWidget;
class QTableView;
class QTableWidget;
class QTreeWidget;

namespace orv {

class IpcClient;
class AccessSetup;
class CloudSettings;
class DiscoveryPanel;
class PrinterOverview;
class ReportsPanel;

// The window's state and handlers; the pages' own parts live in their files.
class MainWindow::Impl {
public:
    // Keeps a reference to the client, which must therefore outlive the window.
    Impl(MainWindow* window, IpcClient& client);

    void build();
    void reload();
    void connectionLost();
    void applyGeneration(const QJsonObject& state);
    void handleNotification(const QString& event, const Json& params);
    void showPage(int index);
    // Call after changing the generation, the selection, the history cursor or savingPreferences.
    void updateActions();
    // runtime.info: the desktop capabilities.
    void loadRuntimeInfo();
    void showStatus(const QString& message, int timeoutMs = 0);
    // A failed changing request: the status bar and the failure dialog.
    void showFailure(const QString& message);

    // The fleet page.
    QWidget* buildFleetPage();
    void selectPrinter(const QModelIndex& current);
    void restoreSelection();
    void loadDetails();
    void fillReadings(const QJsonObject& snapshot);
    void loadHistory(qint64 cursor);
    void poll(const QString& id);
    void removePrinter();
    // The threshold the fleet table paints with.
    int lowTonerPercent() const;
    void openEditor(const QJsonObject& printer);

    // The settings page.
    QWidget* buildSettingsPage();
    void loadPreferences();
    void applyRuntimeInfo(const QJsonObject& info);
    void savePreferences();

    MainWindow* window;
    IpcClient& client;
    // Held by value, so it lives until the Impl goes; ~MainWindow deletes the central widget
    // before that.
    PrinterModel model;
    // The widget pointers from here on are not owning: Qt's parent widgets delete what they point
    // to.
    CloudSettings* cloudPage = nullptr;
    AccessSetup* accessPage = nullptr;
    QStackedWidget* pages = nullptr;
    QButtonGroup* navigation = nullptr;
    QLabel* pageTitle = nullptr;
    QLabel* pageSubtitle = nullptr;
    QTableView* fleetTable = nullptr;
    PrinterOverview* overview = nullptr;
    QJsonObject selectedPrinter;
    QTreeWidget* readingsTree = nullptr;
    QTableWidget* historyTable = nullptr;
    QPushButton* addButton = nullptr;
    QPushButton* editButton = nullptr;
    QPushButton* removeButton = nullptr;
    QPushButton* refreshSelectedButton = nullptr;
    QPushButton* refreshAllButton = nullptr;
    QPushButton* previousPageButton = nullptr;
    QPushButton* nextPageButton = nullptr;
    QPushButton* olderEventsButton = nullptr;
    QLabel* pageCountLabel = nullptr;
    DiscoveryPanel* discoveryPanel = nullptr;
    ReportsPanel* reportsPanel = nullptr;
    QSpinBox* pollInterval = nullptr;
    QSpinBox* lowTonerThreshold = nullptr;
    QCheckBox* backgroundCheck = nullptr;
    QCheckBox* loginStartCheck = nullptr;
    QCheckBox* notificationsCheck = nullptr;
    QPushButton* saveSettingsButton = nullptr;
    QJsonObject settings;
    quint64 preferencesCounter = 0;
    bool savingPreferences = false;
    QLabel* readingsNote = nullptr;
    // -1 while no state has arrived or the connection is lost; 0 or more allows actions.
    qint64 generation = -1;
    // Above 0 when older events can be asked for; 0 disables that button.
    qint64 historyCursor = 0;
    quint64 detailsCounter = 0;
    quint64 historyCounter = 0;
    // Raised for each runtime.info request and on disconnection, which makes earlier replies
    // stale.
    quint64 runtimeInfoCounter = 0;
    QJsonObject selectedConfig;
    // Empty when no printer is selected.
    QString selectedId;
    bool resetting = false;
};

}  // namespace orv
