/*
 * Builds the cloud page and keeps it in step with the collector. User operations go through call,
 * which runs one at a time and ignores replies that belong to an earlier session; mutation adds a
 * reload after success. reload fetches cloud.state, and applyState spreads the reply over the
 * server field, session, customers, selection and schedule. updateControls then derives from the
 * members what is enabled or visible. A negative generation means that no state has arrived since
 * the connection was lost, and it keeps ready() false.
 */
#include "settings-ui/cloud_settings.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "core/ipc_client.h"
#include "settings-ui/cloud_server_address.h"
#include "settings-ui/cloud_settings_impl.h"
#include "settings-ui/customer_combo_box.h"
#include "settings-ui/form_layout.h"
#include "settings-ui/operation_error.h"

namespace orv {
namespace {

// In milliseconds, so the timer ticks every 30 seconds; customerRefreshTick skips the tick while
// the page is hidden.
constexpr int kCustomerRefreshMs = 30'000;
constexpr int kLabelWidth = 168;
// One character past the collector's limit: a longer secret is refused there with its own
// message instead of being cut here without a word.
constexpr int kPasswordLength = 4096 + 1;

// Many of these labels later show text from the collector. PlainText keeps Qt from detecting
// markup in it and rendering it as rich text. Without an objectName the label stays unnamed.
QLabel* plainLabel(const QString& text, QWidget* parent, const char* objectName = nullptr) {
    auto* label = new QLabel(text, parent);
    if (objectName != nullptr) label->setObjectName(QLatin1String(objectName));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setIndent(0);
    return label;
}

QPushButton* button(const char* text, const char* objectName, QWidget* parent) {
    auto* pushButton = new QPushButton(QString::fromUtf8(text), parent);
    if (objectName != nullptr) pushButton->setObjectName(QLatin1String(objectName));
    return pushButton;
}

// A tab's page inside a frameless scroll area that resizes it.
QWidget* scrolledTab(QVBoxLayout*& layout) {
    // Created without a parent: addTab takes over the scroll area, and setWidget the page inside
    // it. Callers get the layout through the reference and reach the page with
    // layout->parentWidget().
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* page = new QWidget;
    layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 12, 0, 0);
    layout->setSpacing(12);
    // QScrollArea needs the page's layout to exist before setWidget, so this comes after the
    // layout is created; rows may still be added to it later.
    scroll->setWidget(page);
    return scroll;
}

QTimeEdit* timeEdit(const QTime& time, QWidget* parent) {
    auto* edit = new QTimeEdit(time, parent);
    edit->setDisplayFormat(QStringLiteral("HH:mm"));
    edit->setFixedWidth(120);
    return edit;
}

}  // namespace

// Only stores the references. No widget exists until build() has run, so no other method that
// touches widgets may be called before it.
CloudSettings::Impl::Impl(CloudSettings* page, IpcClient& ipc) : owner(page), client(ipc) {}

// Creates the widgets without connecting any signal, so the initial texts and values set here run
// no handler. The status and time labels hold placeholder texts until a state reply replaces them.
void CloudSettings::Impl::build() {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto* statusRow = new QHBoxLayout;
    cloudStatus =
        plainLabel(QStringLiteral("Connecting to the local collector…"), owner, "cloudStatus");
    syncNow = button("Sync now", "syncNow", owner);
    statusRow->addWidget(cloudStatus, 1, Qt::AlignTop);
    statusRow->addWidget(syncNow, 0, Qt::AlignTop);
    layout->addLayout(statusRow);

    auto* times = new QWidget(owner);
    times->setObjectName(QStringLiteral("syncTimes"));
    auto* grid = new QGridLayout(times);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(8);
    grid->setColumnStretch(1, 1);
    nextSyncValue = plainLabel(QStringLiteral("Not scheduled"), times, "nextSyncValue");
    lastSyncValue = plainLabel(QStringLiteral("Awaiting first upload"), times, "lastSyncValue");
    lastSyncAttempt = plainLabel(QStringLiteral("Not yet attempted"), times, "lastSyncAttempt");
    grid->addWidget(plainLabel(QStringLiteral("Next sync"), times, "nextSyncLabel"), 0, 0,
                    Qt::AlignTop);
    grid->addWidget(nextSyncValue, 0, 1, Qt::AlignTop);
    grid->addWidget(plainLabel(QStringLiteral("Last upload"), times, "lastSyncLabel"), 1, 0,
                    Qt::AlignTop);
    grid->addWidget(lastSyncValue, 1, 1, Qt::AlignTop);
    grid->addWidget(plainLabel(QStringLiteral("Last attempt"), times), 2, 0, Qt::AlignTop);
    grid->addWidget(lastSyncAttempt, 2, 1, Qt::AlignTop);
    layout->addWidget(times);

    cloudQueue = plainLabel(QString(), owner, "cloudQueue");
    layout->addWidget(cloudQueue);

    sections = new QTabWidget(owner);
    sections->setObjectName(QStringLiteral("cloudSections"));
    sections->setDocumentMode(true);
    // The order of the tabs is relied on elsewhere: applyState opens index 0 for the schedule or 1
    // for the server, and focusSignIn goes to index 1.
    sections->addTab(buildScheduleTab(), QStringLiteral("Daily sync"));
    sections->addTab(buildServerTab(), QStringLiteral("Server and printers"));
    layout->addWidget(sections, 1);

    cloudError = plainLabel(QString(), owner, "cloudError");
    layout->addWidget(cloudError);
}

QWidget* CloudSettings::Impl::buildScheduleTab() {
    QVBoxLayout* layout = nullptr;
    QWidget* tab = scrolledTab(layout);
    QWidget* page = layout->parentWidget();

    auto* group = new QGroupBox(QStringLiteral("Customer upload schedule"), page);
    auto* form = new QFormLayout(group);
    cloudEnabled = new QCheckBox(QStringLiteral("Enable cloud sync"), group);
    cloudEnabled->setObjectName(QStringLiteral("cloudEnabled"));
    form->addRow(cloudEnabled);
    auto* window = new QHBoxLayout;
    window->setSpacing(8);
    startTime = timeEdit(QTime(10, 0), group);
    endTime = timeEdit(QTime(17, 0), group);
    window->addWidget(startTime);
    window->addWidget(plainLabel(QStringLiteral("to"), group));
    window->addWidget(endTime);
    window->addStretch();
    form->addRow(QStringLiteral("Upload time window"), window);
    cloudTimezone = new QLineEdit(QStringLiteral("Asia/Kuala_Lumpur"), group);
    cloudTimezone->setObjectName(QStringLiteral("cloudTimezone"));
    cloudTimezone->setMaxLength(100);
    form->addRow(QStringLiteral("Timezone"), cloudTimezone);
    auto* saveRow = new QHBoxLayout;
    saveCloudSchedule = button("Save sync settings", "saveCloudSchedule", group);
    saveRow->addWidget(saveCloudSchedule);
    saveRow->addStretch();
    form->addRow(saveRow);
    form->addRow(plainLabel(QStringLiteral("Cloud settings are checked about every minute. "
                                           "Schedule changes do not upload readings. Uploads run "
                                           "at the scheduled time or with Sync now."),
                            group));
    configureFormLayout(form, kLabelWidth);
    layout->addWidget(group);
    layout->addStretch();
    return tab;
}

QWidget* CloudSettings::Impl::buildServerTab() {
    QVBoxLayout* layout = nullptr;
    QWidget* tab = scrolledTab(layout);
    QWidget* page = layout->parentWidget();

    auto* account = new QGroupBox(QStringLiteral("Cloud account"), page);
    accountForm = new QFormLayout(account);
    serverAddress = new CloudServerAddress(account);
    cloudUsername = new QLineEdit(account);
    cloudUsername->setObjectName(QStringLiteral("cloudUsername"));
    cloudUsername->setMaxLength(200);
    cloudPassword = new QLineEdit(account);
    cloudPassword->setObjectName(QStringLiteral("cloudPassword"));
    cloudPassword->setEchoMode(QLineEdit::Password);
    cloudPassword->setMaxLength(kPasswordLength);
    auto* signInRow = new QHBoxLayout;
    signInRow->setSpacing(8);
    cloudLogin = button("Sign in", "cloudLogin", account);
    logoutCloud = button("Sign out", "logoutCloud", account);
    logoutCloud->setToolTip(QStringLiteral(
        "Sign out and pause Cloud uploads. Local printers and saved history are kept."));
    signInRow->addWidget(cloudLogin);
    signInRow->addWidget(logoutCloud);
    signInRow->addStretch();
    cloudAccountStatus = plainLabel(QString(), account, "cloudAccountStatus");
    collectorInstallation = plainLabel(QString(), account, "collectorInstallation");
    // The collector ID and the access identity can be selected with the mouse, so the user can
    // copy them.
    collectorInstallation->setTextInteractionFlags(Qt::TextSelectableByMouse);
    collectorAccessIdentity = plainLabel(QString(), account, "collectorAccessIdentity");
    collectorAccessIdentity->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // updateControls addresses these rows by number: 0 server, 1 username, 2 password, 3 buttons,
    // 4 session, 5 collector ID, 6 access identity. A row inserted or moved here needs the same
    // change in its list of rows.
    accountForm->addRow(QStringLiteral("Server URL"), serverAddress);
    accountForm->addRow(QStringLiteral("Username"), cloudUsername);
    accountForm->addRow(QStringLiteral("Password"), cloudPassword);
    accountForm->addRow(QString(), signInRow);
    accountForm->addRow(QStringLiteral("Session"), cloudAccountStatus);
    accountForm->addRow(QStringLiteral("Collector ID"), collectorInstallation);
    accountForm->addRow(QStringLiteral("Access identity"), collectorAccessIdentity);
    configureFormLayout(accountForm, kLabelWidth);
    layout->addWidget(account);

    auto* chosen = new QGroupBox(QStringLiteral("Cloud sync selection"), page);
    auto* selectionLayout = new QVBoxLayout(chosen);
    selectionLayout->setContentsMargins(16, 24, 16, 16);
    selectionLayout->setSpacing(12);
    cloudSavedSelection =
        plainLabel(QStringLiteral("No Cloud selection saved yet."), chosen, "cloudSavedSelection");
    cloudSavedPrinters = new QListWidget(chosen);
    cloudSavedPrinters->setObjectName(QStringLiteral("cloudSavedPrinters"));
    cloudSavedPrinters->setMaximumHeight(115);
    cloudSavedPrinters->hide();
    cloudSelectionFeedback = plainLabel(QString(), chosen, "cloudSelectionFeedback");
    cloudCustomer = new CustomerComboBox(chosen);
    cloudCustomer->setObjectName(QStringLiteral("cloudCustomer"));
    // The box is sized for 15 characters instead of its longest entry, so a long customer name
    // can't force the page wider. The Expanding policy still lets it fill the width there is.
    cloudCustomer->setMinimumContentsLength(15);
    cloudCustomer->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cloudCustomer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    refreshCustomers = button("Refresh customers", "refreshCustomers", chosen);
    addLocalPrinterButton = button("Add local printer", "addLocalPrinter", chosen);
    auto* countRow = new QHBoxLayout;
    pageCount = plainLabel(QString(), chosen);
    loadMore = button("Load more local printers", nullptr, chosen);
    // The count takes the room it needs, never squeezed into two lines by the stretch.
    countRow->addWidget(pageCount, 1);
    countRow->addStretch();
    countRow->addWidget(loadMore);
    cloudBindings = new QTableWidget(0, 2, chosen);
    cloudBindings->setObjectName(QStringLiteral("cloudBindings"));
    cloudBindings->setHorizontalHeaderLabels(
        {QStringLiteral("Select local printer"), QStringLiteral("Address")});
    cloudBindings->setSelectionBehavior(QAbstractItemView::SelectRows);
    cloudBindings->setSelectionMode(QAbstractItemView::SingleSelection);
    cloudBindings->setEditTriggers(QAbstractItemView::NoEditTriggers);
    cloudBindings->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    cloudBindings->setFixedHeight(134);
    auto* saveRow = new QHBoxLayout;
    enrollCloud = button("Save and enable Cloud sync", "enrollCloud", chosen);
    saveRow->addStretch();
    saveRow->addWidget(enrollCloud);
    selectionLayout->addWidget(cloudSavedSelection);
    selectionLayout->addWidget(cloudSavedPrinters);
    selectionLayout->addWidget(cloudSelectionFeedback);
    selectionLayout->addWidget(plainLabel(QStringLiteral("Customer"), chosen));
    selectionLayout->addWidget(cloudCustomer);
    selectionLayout->addWidget(refreshCustomers, 0, Qt::AlignLeft);
    selectionLayout->addWidget(
        plainLabel(QStringLiteral("Select the local printers to sync for this customer, then "
                                  "save. Existing local printers can be used directly; Cloud IDs "
                                  "are assigned automatically."),
                   chosen));
    selectionLayout->addWidget(addLocalPrinterButton, 0, Qt::AlignLeft);
    selectionLayout->addLayout(countRow);
    selectionLayout->addWidget(cloudBindings);
    selectionLayout->addLayout(saveRow);
    selectionLayout->addWidget(plainLabel(
        QStringLiteral("Sign in, choose a customer and check the printers to sync. Saving again "
                       "reuses existing printer records. Only one Cloud account is active on "
                       "this Collector at a time."),
        chosen));
    layout->addWidget(chosen);

    auto* recovery = new QHBoxLayout;
    resumeSetup = button("Resume setup", "resumeSetup", page);
    recoverRegistration = button("Recover registration", "recoverRegistration", page);
    cancelSetup = button("Cancel pending setup", "cancelSetup", page);
    recovery->addWidget(resumeSetup);
    recovery->addWidget(recoverRegistration);
    recovery->addWidget(cancelSetup);
    recovery->addStretch();
    layout->addLayout(recovery);
    layout->addStretch();
    return tab;
}

// Three things must hold: a state has been received, the client is ready, and the collector is not
// syncing. A state without "syncing" counts as not syncing.
bool CloudSettings::Impl::ready() const {
    return generation >= 0 && client.isReady() && !state.value(u"syncing").toBool(false);
}

// Adds to ready() that the page has a session and that no operation started by call is still
// waiting for its reply.
bool CloudSettings::Impl::canEdit() const { return ready() && authenticated && !busy; }

// An unchanged selection still needs saving while cloud sync is off, because saving also enables
// it. A state without "enabled" counts as enabled, so the empty state before the first reply asks
// for no save by itself.
bool CloudSettings::Impl::needsSave() const {
    return hasUnsavedSelection() || !state.value(u"enabled").toBool(true);
}

QString CloudSettings::Impl::url() const { return serverAddress->url(); }

// With nothing chosen the index is -1, and the empty string then stands for "no customer".
QString CloudSettings::Impl::currentCustomerId() const {
    return cloudCustomer->currentIndex() >= 0 ? cloudCustomer->currentData().toString() : QString();
}

// Sends one operation to the collector. A call made while another is running is dropped without a
// message, and its success handler never runs. On failure the error is shown both on the page and
// through showOperationError; success runs only for a good reply that belongs to the session the
// request was sent in.
void CloudSettings::Impl::call(const QString& method, QJsonObject params, Success success) {
    if (busy) return;
    // Both flags are set before updateControls, so the controls already reflect the running
    // operation when the request goes out.
    busy = true;
    enrolling = method == QLatin1String("cloud.enroll");
    updateControls();
    cloudError->clear();
    // Ties the request to the state the page last saw. If the collector answers
    // "stale-generation", the handler below reloads, which brings in the current number.
    params.insert(u"generation", generation);
    // The serial identifies the request, the epoch the session it was made in. forgetSession
    // raises sessionEpoch, so a request sent in epoch 3 is ignored if its reply arrives in epoch
    // 4.
    const quint64 serial = ++requestSerial;
    const quint64 epoch = sessionEpoch;
    client.call(method, params,
                [this, guard = QPointer<CloudSettings>(owner), serial, epoch, method,
                 success = std::move(success)](Result<QJsonObject> reply) {
                    // The guard has to be tested first: once the page is gone, reading
                    // requestSerial would go through a destroyed Impl.
                    if (!guard || serial != requestSerial) return;
                    busy = false;
                    enrolling = false;
                    updateControls();
                    // This check comes after busy is cleared. Returning earlier would leave busy
                    // set when the session changes during a request, and call would then refuse
                    // every later operation.
                    if (epoch != sessionEpoch) return;
                    if (!reply.ok()) {
                        const Error& error = reply.error();
                        const bool login = method == QLatin1String("cloud.login");
                        cloudError->setText(error.message);
                        showOperationError(owner,
                                           login ? QStringLiteral("Cloud login failed")
                                                 : QStringLiteral("Cloud operation failed"),
                                           error.message);
                        // A stale generation reloads after any operation. The two authentication
                        // codes do so only when the operation was not a login: applyState can then
                        // drop a session the collector no longer has, while a refused login just
                        // shows its message.
                        if (error.code == QLatin1String("stale-generation") ||
                            (!login && (error.code == QLatin1String("http-401") ||
                                        error.code == QLatin1String("authentication-required")))) {
                            reload();
                        }
                        return;
                    }
                    success(reply.value());
                    // The success handler may have changed the session or the selection after the
                    // first update above, so the controls are derived again.
                    updateControls();
                });
}

void CloudSettings::Impl::mutation(const QString& method, const QJsonObject& params) {
    call(method, params, [this, method](const QJsonObject&) {
        if (method == QLatin1String("cloud.enroll")) {
            selectionLoaded = false;
        } else if (method != QLatin1String("cloud.sync") &&
                   method != QLatin1String("cloud.configure")) {
            forgetSession();
        }
        reload();
    });
}

// Drops what the page holds for the current session: name, customers, selection and printer rows.
// Raising the epoch makes call ignore the result of a request still under way. busy is left as it
// is, since the reply handler in call clears it.
void CloudSettings::Impl::forgetSession() {
    ++sessionEpoch;
    authenticated = false;
    sessionUsername.clear();
    selectionLoaded = false;
    customerMissing = false;
    selection.clear();
    // Clearing the box changes its current index, which would otherwise run customerChanged as if
    // the user had picked something.
    const bool blocked = cloudCustomer->blockSignals(true);
    cloudCustomer->clear();
    cloudCustomer->blockSignals(blocked);
    // An empty table also makes the next applyState load the local printers again.
    cloudBindings->setRowCount(0);
    updateControls();
}

// Fetches the state independently of busy, so it also works while an operation is running. Only
// the newest request counts: if two notifications start reloads 5 and 6, the reply to 5 is dropped
// whenever it arrives. A failed reload shows its message and keeps the previous state.
void CloudSettings::Impl::reload() {
    const quint64 serial = ++reloadSerial;
    client.call(QStringLiteral("cloud.state"), {},
                [this, guard = QPointer<CloudSettings>(owner), serial](Result<QJsonObject> reply) {
                    if (!guard || serial != reloadSerial) return;
                    if (!reply.ok()) {
                        cloudError->setText(reply.error().message);
                        return;
                    }
                    applyState(reply.value());
                });
}

// Takes over a complete cloud.state reply. generation and state are stored before the rest,
// because ready(), needsSave() and the control updates read them from the members and not from the
// reply.
void CloudSettings::Impl::applyState(const QJsonObject& reply) {
    const bool first = generation < 0;
    const QJsonValue replyGeneration = reply.value(u"generation");
    // A missing or non-numeric generation becomes 0, which still counts as a received state; only
    // a negative value means there is none. As connectionLost sets -1, the first reply after a
    // reconnect is treated as a first one too.
    generation = replyGeneration.isDouble() ? replyGeneration.toInteger() : 0;
    if (first) selectionLoaded = false;
    state = reply;
    collectorInstallation->setText(reply.value(u"installationId").toString());
    collectorAccessIdentity->setText(reply.value(u"installationPublicKey").toString());
    // Picks the opening tab once, so later replies don't move the user away from the tab in use.
    // With no stored server the page opens where one can be entered.
    if (firstLoad) {
        sections->setCurrentIndex(reply.value(u"serverUrl").toString().isEmpty() ? 1 : 0);
        firstLoad = false;
    }

    // The server field, the collector's session and its customers.
    if (serverAddress->field()->text().isEmpty() && reply.value(u"authenticated").toBool(false)) {
        serverAddress->field()->setText(reply.value(u"authenticatedServerUrl").toString());
    }
    // The field is filled only while empty, so a reload never overwrites what the user is typing.
    // The address of a live session comes first, then that of a pending setup, then the stored
    // server.
    if (serverAddress->field()->text().isEmpty()) {
        serverAddress->field()->setText(reply.value(u"pendingSetup").toBool(false)
                                            ? reply.value(u"setupServerUrl").toString()
                                            : reply.value(u"serverUrl").toString());
    }
    adoptSession(reply);
    applyCustomers(reply);

    // The page's session ends when the collector reports none, but not while an operation is
    // running, whose own reply may still settle the matter. Unlike forgetSession, this leaves the
    // epoch, the customer box and the printer table untouched.
    if (!reply.value(u"authenticated").toBool(false) && authenticated && !busy) {
        authenticated = false;
        sessionUsername.clear();
    }
    restoreSelection();
    showSavedSelection();
    applySchedule(reply);
    updateControls();
    emit owner->stateChanged(reply);
    // Loads the first local printers once there is a state. The loadingLocal test keeps a second
    // reply from starting the same load again; while the table stays empty, later replies try
    // anew.
    if (cloudBindings->rowCount() == 0 && !loadingLocal) loadLocal(0);
}

// A cloud change fetches the whole state again, while a printer change only restarts the local
// printer list from 0. Other events are ignored.
void CloudSettings::Impl::handleNotification(const QString& event) {
    if (event == QLatin1String("cloud.changed")) {
        reload();
    } else if (event == QLatin1String("printer.changed") ||
               event == QLatin1String("printers.changed")) {
        loadLocal(0);
    }
}

// generation is reset first, so the updateControls inside forgetSession already finds the page not
// ready. It stays that way until a new state is applied.
void CloudSettings::Impl::connectionLost() {
    generation = -1;
    forgetSession();
    updateControls();
    cloudStatus->setText(QStringLiteral("Collector disconnected. Reopen settings to reconnect."));
}

// Works everything out from the current members instead of tracking changes, so it has to be
// called after busy, authenticated, changingAccount or generation changes. It may be called any
// number of times.
void CloudSettings::Impl::updateControls() {
    const bool isReady = ready();
    cloudLogin->setEnabled(isReady && !busy);
    cloudLogin->setText(!authenticated || changingAccount ? QStringLiteral("Sign in")
                                                          : QStringLiteral("Change account"));
    logoutCloud->setEnabled(isReady && !busy);
    logoutCloud->setVisible(authenticated);
    const bool signInRows = !authenticated || changingAccount;
    // Hides the sign-in fields and the two identity rows while signed in, and shows them again for
    // a change of account. Rows 3 and 4, the buttons and the session text, stay visible
    // throughout.
    for (int row : {0, 1, 2, 5, 6}) accountForm->setRowVisible(row, signInRows);
    // The address and credentials depend on busy and not on ready(), so they can be typed before
    // the collector has answered.
    serverAddress->setEnabled(!busy);
    cloudUsername->setEnabled(!busy);
    cloudPassword->setEnabled(!busy);
    cloudCustomer->setEnabled(authenticated && !busy);
    refreshCustomers->setEnabled(isReady && authenticated && !busy && !changingAccount);
    cloudAccountStatus->setText(sessionText());
    updateSelectionControls();
    updateScheduleControls();
}

CloudSettings::CloudSettings(IpcClient& client, QWidget* parent)
    : QWidget(parent), impl_(std::make_unique<Impl>(this, client)) {
    setObjectName(QStringLiteral("cloudPage"));
    Impl& d = *impl_;
    // The widgets must exist before the connections below are made, and filling them in before
    // connecting keeps their initial values from running the handlers.
    d.build();
    connect(d.serverAddress->field(), &QLineEdit::textChanged, this,
            [this] { impl_->serverEdited(); });
    connect(d.cloudCustomer, &QComboBox::currentIndexChanged, this,
            [this] { impl_->customerChanged(); });
    connect(d.cloudLogin, &QPushButton::clicked, this, [this] { impl_->loginClicked(); });
    // Like the resume, recover, cancel and sync buttons, this passes no parameters of its own;
    // call adds the generation.
    connect(d.logoutCloud, &QPushButton::clicked, this,
            [this] { impl_->mutation(QStringLiteral("cloud.logout"), {}); });
    connect(d.refreshCustomers, &QPushButton::clicked, this,
            [this] { impl_->refreshCustomerList(); });
    connect(&d.customerRefreshTimer, &QTimer::timeout, this, &CloudSettings::customerRefreshTick);
    connect(d.addLocalPrinterButton, &QPushButton::clicked, this,
            [this] { impl_->addLocalPrinter(); });
    // Continues from nextCursor, where the calls with 0 start the list over.
    connect(d.loadMore, &QPushButton::clicked, this,
            [this] { impl_->loadLocal(impl_->nextCursor); });
    connect(d.cloudBindings, &QTableWidget::itemChanged, this,
            [this](QTableWidgetItem* item) { impl_->toggleBinding(item); });
    connect(d.enrollCloud, &QPushButton::clicked, this, [this] { impl_->saveSelection(); });
    connect(d.resumeSetup, &QPushButton::clicked, this,
            [this] { impl_->mutation(QStringLiteral("cloud.resume"), {}); });
    connect(d.recoverRegistration, &QPushButton::clicked, this,
            [this] { impl_->mutation(QStringLiteral("cloud.recover"), {}); });
    connect(d.cancelSetup, &QPushButton::clicked, this,
            [this] { impl_->mutation(QStringLiteral("cloud.cancelPending"), {}); });
    connect(d.syncNow, &QPushButton::clicked, this,
            [this] { impl_->mutation(QStringLiteral("cloud.sync"), {}); });
    connect(d.saveCloudSchedule, &QPushButton::clicked, this, [this] { impl_->saveSchedule(); });
    connect(&client, &IpcClient::notification, this,
            [this](const QString& event, const Json&) { impl_->handleNotification(event); });
    connect(&client, &IpcClient::disconnected, this, [this] { impl_->connectionLost(); });
    d.customerRefreshTimer.setInterval(kCustomerRefreshMs);
    d.customerRefreshTimer.start();
    // Puts the controls into their state for a page without a session; the state itself is
    // requested by reload(), not here.
    d.updateControls();
}

CloudSettings::~CloudSettings() {
    // No reply, event or widget signal may reach the Impl while it and then the widgets go.
    disconnect(&impl_->client, nullptr, this, nullptr);
    impl_->customerRefreshTimer.stop();
    // The widgets are deleted while impl_ still exists. Left to the QWidget destructor, they would
    // go after impl_ was destroyed, and a signal emitted on the way would run a handler on a dead
    // Impl.
    delete layout();
    // Only direct children are listed, because each deletes its own descendants. A recursive list
    // would hold pointers to widgets already deleted by the time they are reached.
    qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

void CloudSettings::reload() { impl_->reload(); }

// The tab is switched first so that the field is on the visible page when it gets the focus.
// CloudServerAddress passes the focus on to its line edit.
void CloudSettings::focusSignIn() {
    impl_->sections->setCurrentIndex(1);
    impl_->serverAddress->setFocus(Qt::OtherFocusReason);
}

// The timer keeps running while the page is hidden, but such ticks ask for nothing. A page shown
// again is refreshed by the next tick, at most about 30 seconds later.
void CloudSettings::customerRefreshTick() {
    if (!isVisible()) return;
    impl_->refreshCustomerList();
}

}  // namespace orv
