/*
 * Holds the state behind the cloud page in one object that several source files share: the last
 * collector reply, the flags and counters of work under way, the printer selection and pointers to
 * the widgets. Requests go out through call() and mutation(), and state objects come back in
 * through applyState(), applySchedule() and adoptSession(). The fields are plain data without a
 * lock, and Qt widgets belong to the GUI thread, so the members have to run there.
 */
#pragma once

#include <functional>

#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include "core/headers/result.h"
#include "core/json.h"
#include "settings-ui/cloud_settings.h"

// Only pointers to these classes appear below, so declarations are enough. A source file that
// calls into one of them has to include its header.
class QCheckBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTableWidgetItem;
class QTimeEdit;

namespace orv {

class CloudServerAddress;
class CustomerComboBox;
class PrinterEditor;

// The page's state and handlers: the plumbing and the account group in cloud_settings.cpp and
// cloud_account.cpp, the schedule and status in cloud_schedule.cpp, the selection in
// cloud_selection.cpp.
class CloudSettings::Impl {
public:
    using Success = std::function<void(const QJsonObject&)>;

    // The page owns this object through its unique_ptr, and the client is held by reference, so
    // the client must outlive the page.
    Impl(CloudSettings* page, IpcClient& client);

    void build();
    QWidget* buildScheduleTab();
    QWidget* buildServerTab();

    // Requests.
    void call(const QString& method, QJsonObject params, Success success);
    // Takes no success handler, unlike call(), so a caller cannot chain work to the reply.
    void mutation(const QString& method, const QJsonObject& params);
    void forgetSession();
    void reload();
    void applyState(const QJsonObject& state);
    void handleNotification(const QString& event);
    void connectionLost();
    void updateControls();
    bool ready() const;
    bool canEdit() const;
    bool needsSave() const;
    QString url() const;
    QString currentCustomerId() const;

    // Server, sign-in and customers.
    void serverEdited();
    void loginClicked();
    void signIn();
    void customerChanged();
    void loadRemote();
    void refreshCustomerList();
    void applyCustomers(const QJsonObject& source);
    void adoptSession(const QJsonObject& state);
    void fillCustomers(const QJsonArray& customers);
    void selectStoredCustomer();
    QString sessionText() const;

    // Schedule and status.
    void applySchedule(const QJsonObject& state);
    void saveSchedule();
    void updateScheduleControls();

    // Selection and enrolment.
    void loadLocal(qint64 cursor);
    void toggleBinding(QTableWidgetItem* item);
    void addLocalPrinter();
    void saveSelection();
    void restoreSelection();
    void checkRows();
    QSet<QString> savedBindingIds() const;
    bool hasUnsavedSelection() const;
    void showSavedSelection();
    void updateSelectionControls();

    CloudSettings* owner;
    IpcClient& client;
    QJsonObject state;
    // Starts at -1, which the discovery panel, too, treats as no generation known: it enables its
    // buttons from 0 up.
    qint64 generation = -1;
    // A set, like the result of savedBindingIds(), so the two compare without regard to order and
    // adding an id twice changes nothing.
    QSet<QString> selection;
    qint64 nextCursor = 0;
    quint64 sessionEpoch = 0;
    quint64 requestSerial = 0;
    quint64 reloadSerial = 0;
    bool busy = false;
    bool authenticated = false;
    bool loadingLocal = false;
    bool selectionLoaded = false;
    bool customerMissing = false;
    bool changingAccount = false;
    bool enrolling = false;
    QString sessionUsername;
    bool firstLoad = true;
    // Turns null by itself when the editor is deleted, so test it before use.
    QPointer<PrinterEditor> editor;
    // Held by value: it is destroyed with this object and cannot fire afterwards.
    QTimer customerRefreshTimer;

    // This and the widget pointers below start null, so code that uses them must not run before
    // the widgets have been created.
    QLabel* cloudStatus = nullptr;
    QPushButton* syncNow = nullptr;
    QLabel* nextSyncValue = nullptr;
    QLabel* lastSyncValue = nullptr;
    QLabel* lastSyncAttempt = nullptr;
    QLabel* cloudQueue = nullptr;
    QTabWidget* sections = nullptr;
    QLabel* cloudError = nullptr;

    QFormLayout* accountForm = nullptr;
    CloudServerAddress* serverAddress = nullptr;
    QLineEdit* cloudUsername = nullptr;
    QLineEdit* cloudPassword = nullptr;
    QPushButton* cloudLogin = nullptr;
    QPushButton* logoutCloud = nullptr;
    QLabel* cloudAccountStatus = nullptr;
    QLabel* collectorInstallation = nullptr;
    QLabel* collectorAccessIdentity = nullptr;

    QLabel* cloudSavedSelection = nullptr;
    QListWidget* cloudSavedPrinters = nullptr;
    QLabel* cloudSelectionFeedback = nullptr;
    CustomerComboBox* cloudCustomer = nullptr;
    QPushButton* refreshCustomers = nullptr;
    QPushButton* addLocalPrinterButton = nullptr;
    QLabel* pageCount = nullptr;
    QPushButton* loadMore = nullptr;
    QTableWidget* cloudBindings = nullptr;
    QPushButton* enrollCloud = nullptr;
    QPushButton* resumeSetup = nullptr;
    QPushButton* recoverRegistration = nullptr;
    QPushButton* cancelSetup = nullptr;

    QCheckBox* cloudEnabled = nullptr;
    QTimeEdit* startTime = nullptr;
    QTimeEdit* endTime = nullptr;
    QLineEdit* cloudTimezone = nullptr;
    QPushButton* saveCloudSchedule = nullptr;
};

}  // namespace orv
