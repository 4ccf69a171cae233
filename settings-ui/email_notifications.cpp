/*
 * Edits the e-mail notification preferences and shows the delivery history, with the collector
 * holding the stored copy. reload() fetches the settings and apply() puts them in the controls;
 * submit() checks the edits and sends them back. Test, retry and save each set the busy flag until
 * their reply, and a preview keeps it through all its chunk reads. Two counters, one for these
 * requests and one for the history, mark replies that came too late. Unsaved edits are kept
 * through background reloads.
 */
#include "settings-ui/email_notifications.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/ipc_client.h"
#include "email/settings/settings.h"
#include "settings-ui/delivery_state.h"
#include "settings-ui/transfer_chunk.h"

namespace orv {
namespace {

// One event checkbox: the text shown, the widget's object name, and the key that stands for the
// event in the preferences.
struct EventRow {
    const char* text;
    const char* objectName;
    const char* key;
};

// eventBoxes is filled in this order and the two are matched by index, so a row may be moved or
// added here without other changes. The keys are exchanged with the collector and must stay as
// they are.
constexpr EventRow kEvents[] = {
    {"Printer unreachable", "emailEventUnreachable", "unreachable"},
    {"Low toner", "emailEventLowToner", "low-toner"},
    {"Paper jam", "emailEventPaperJam", "paper-jam"},
    {"Paper empty", "emailEventPaperEmpty", "paper-empty"},
    {"Cover open", "emailEventCoverOpen", "cover-open"},
    {"Other printer faults / warnings", "emailEventOtherFault", "other-fault"},
    {"Recovery", "emailEventRecovery", "recovery"},
};

constexpr int kHistoryPage = 50;
// Limits the decoded bytes gathered for one preview, so a reply chain that does not end cannot
// fill the memory.
constexpr qsizetype kMaxPreviewBytes = 2097152;
constexpr int kPreviewWidth = 800;
// Both roles are stored on the item in column 0 of a history row, which is where retrySelected()
// reads them.
constexpr int kIdRole = Qt::UserRole;
constexpr int kStateRole = Qt::UserRole + 1;

QLabel* wrappedLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QPushButton* button(const char* text, const char* objectName, QWidget* parent) {
    auto* created = new QPushButton(QString::fromUtf8(text), parent);
    if (objectName != nullptr) created->setObjectName(QLatin1String(objectName));
    return created;
}

// Missing, non-numeric, zero and negative values give an empty text, so an unset time shows as a
// blank cell and not as a date in 1970. Other values are shown in local time.
QString epochText(const QJsonValue& value) {
    const qint64 seconds = value.toInteger(0);
    if (seconds < 1) return {};
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

bool nonEmptyText(const QJsonValue& value) {
    return value.isString() && !value.toString().isEmpty();
}

}  // namespace

// The page's widgets, its copy of the stored settings and the requests in progress. Replies reach
// it through handlers that first check that the page still exists and then that their counter is
// current.
class EmailNotifications::Impl {
public:
    Impl(EmailNotifications* owner, IpcClient& ipc) : page(owner), client(ipc) {}

    void build();
    void reload();
    void apply(const QJsonObject& stored);
    void updateControls();
    void markDirty();
    void submit();
    void action(const QString& method, const QJsonObject& params, const QString& successText);
    void loadHistory(qint64 afterRow);
    void fillHistory(const QJsonObject& historyPage);
    void retrySelected();
    void showPreview();
    void readPreview(const QString& previewId, qint64 offset, QByteArray received, qint64 token);
    void openPreview(const QByteArray& png);
    void previewFailed(const QString& message);
    void connectionLost();
    void handleNotification(const QString& event);

    EmailNotifications* page;
    IpcClient& client;
    // The last reply is kept whole, because submit() sends it back with just the preferences
    // replaced.
    QJsonObject settings;
    // Raised for each settings request, action or preview and when the connection is lost; a reply
    // with an older number is dropped.
    qint64 requestCounter = 0;
    // Separate from requestCounter, so loading the history does not make a pending save or preview
    // stale.
    qint64 historyCounter = 0;
    // Set by apply() and cleared when the connection is lost. Saving and retrying are disabled
    // without it.
    bool loaded = false;
    bool busy = false;
    // The controls hold edits that are not saved. While it is set, a reply to reload() does not
    // overwrite them.
    bool dirty = false;
    // Set while apply() fills the controls, whose change signals would otherwise count as edits.
    bool applying = false;
    QList<QCheckBox*> eventBoxes;
    // Where the next older history page begins; 0 when there is none.
    qint64 nextCursor = 0;
    QCheckBox* enabledBox = nullptr;
    QPlainTextEdit* recipients = nullptr;
    QLabel* threshold = nullptr;
    QPushButton* saveButton = nullptr;
    QPushButton* previewButton = nullptr;
    QPushButton* testButton = nullptr;
    QPushButton* reloadButton = nullptr;
    QLabel* notice = nullptr;
    QLabel* overflow = nullptr;
    QTableWidget* history = nullptr;
    QPushButton* olderButton = nullptr;
    QPushButton* retryButton = nullptr;
};

void EmailNotifications::Impl::build() {
    page->setObjectName(QStringLiteral("emailPage"));
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    // Created without a parent; setWidget() below makes the scroll area its owner.
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(12);

    enabledBox = new QCheckBox(QStringLiteral("Send email notifications"), content);
    enabledBox->setObjectName(QStringLiteral("emailEnabled"));
    layout->addWidget(enabledBox);
    layout->addWidget(wrappedLabel(
        QStringLiteral("Choose which printer events send an image notification. SMTP is "
                       "configured on the Settings page. The Collector must be running to send "
                       "email."),
        content));
    layout->addWidget(
        wrappedLabel(QStringLiteral("Recipients (one address per line, maximum 20)"), content));
    recipients = new QPlainTextEdit(content);
    recipients->setObjectName(QStringLiteral("emailRecipients"));
    recipients->setMaximumHeight(90);
    // Addresses never hold a tab: the key moves on to the next control.
    recipients->setTabChangesFocus(true);
    recipients->setPlaceholderText(QStringLiteral("ops@example.com"));
    layout->addWidget(recipients);
    auto* grid = new QGridLayout;
    for (int index = 0; index < int(std::size(kEvents)); ++index) {
        auto* box = new QCheckBox(QString::fromUtf8(kEvents[index].text), content);
        box->setObjectName(QLatin1String(kEvents[index].objectName));
        // Two columns, filled row by row: index 5, "Other printer faults / warnings", lands in row
        // 2, column 1.
        grid->addWidget(box, index / 2, index % 2);
        eventBoxes.append(box);
    }
    layout->addLayout(grid);
    threshold = wrappedLabel(QString(), content);
    threshold->setObjectName(QStringLiteral("emailThreshold"));
    layout->addWidget(threshold);

    auto* actions = new QHBoxLayout;
    saveButton = button("Save notifications", "emailSave", content);
    saveButton->setProperty("primary", true);
    previewButton = button("Preview email", "emailPreview", content);
    testButton = button("Send test email", "emailTest", content);
    reloadButton = button("Reload saved settings", nullptr, content);
    for (QPushButton* each : {saveButton, previewButton, testButton, reloadButton}) {
        actions->addWidget(each);
    }
    actions->addStretch();
    layout->addLayout(actions);
    notice = wrappedLabel(QString(), content);
    notice->setObjectName(QStringLiteral("emailNotice"));
    layout->addWidget(notice);

    layout->addWidget(wrappedLabel(QStringLiteral("Delivery history"), content));
    overflow = wrappedLabel(QString(), content);
    overflow->setObjectName(QStringLiteral("emailOverflow"));
    overflow->hide();
    layout->addWidget(overflow);
    history = new QTableWidget(0, 7, content);
    history->setObjectName(QStringLiteral("emailHistory"));
    history->setHorizontalHeaderLabels({QStringLiteral("Printer / events"),
                                        QStringLiteral("Recipient"), QStringLiteral("Observed"),
                                        QStringLiteral("Status"), QStringLiteral("Attempts"),
                                        QStringLiteral("Next retry"), QStringLiteral("Reason")});
    history->setEditTriggers(QAbstractItemView::NoEditTriggers);
    history->setSelectionBehavior(QAbstractItemView::SelectRows);
    history->setSelectionMode(QAbstractItemView::SingleSelection);
    // This sets all the columns, so the stretch for column 0 has to come after it.
    history->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    history->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    history->verticalHeader()->hide();
    history->setMinimumHeight(200);
    // Rows follow the wrapped condition texts as the stretching column's width settles.
    QObject::connect(history->horizontalHeader(), &QHeaderView::sectionResized, page,
                     [this](int column) {
                         if (column == 0) history->resizeRowsToContents();
                     });
    layout->addWidget(history, 1);
    auto* historyActions = new QHBoxLayout;
    olderButton = button("Older notifications", "emailHistoryNext", content);
    retryButton = button("Retry selected notification", "emailRetry", content);
    historyActions->addWidget(olderButton);
    historyActions->addWidget(retryButton);
    historyActions->addStretch();
    layout->addLayout(historyActions);
    scroll->setWidget(content);

    QObject::connect(enabledBox, &QCheckBox::toggled, page, [this] { markDirty(); });
    for (QCheckBox* box : eventBoxes) {
        QObject::connect(box, &QCheckBox::toggled, page, [this] { markDirty(); });
    }
    QObject::connect(recipients, &QPlainTextEdit::textChanged, page, [this] { markDirty(); });
    QObject::connect(saveButton, &QPushButton::clicked, page, [this] { submit(); });
    QObject::connect(previewButton, &QPushButton::clicked, page, [this] { showPreview(); });
    QObject::connect(testButton, &QPushButton::clicked, page, [this] {
        action(QStringLiteral("email.test"), {},
               QStringLiteral("Test queued. See the result below."));
    });
    QObject::connect(reloadButton, &QPushButton::clicked, page, [this] {
        // Cleared first, since reload() leaves the controls alone while there are unsaved edits.
        // This button is the way to discard them.
        dirty = false;
        reload();
    });
    QObject::connect(olderButton, &QPushButton::clicked, page, [this] { loadHistory(nextCursor); });
    QObject::connect(retryButton, &QPushButton::clicked, page, [this] { retrySelected(); });
    // A new connection loads the page again if it is visible; a hidden page waits for its show
    // event.
    QObject::connect(&client, &IpcClient::ready, page, [this] { reload(); });
    QObject::connect(&client, &IpcClient::disconnected, page, [this] { connectionLost(); });
    QObject::connect(&client, &IpcClient::notification, page,
                     [this](const QString& event) { handleNotification(event); });
}

void EmailNotifications::Impl::handleNotification(const QString& event) {
    if (event == QLatin1String("email.changed")) {
        // With a request pending, reload() would return anyway, and action() fetches the history
        // itself once its reply is in.
        if (busy) return;
        if (!dirty) {
            reload();
        } else {
            // With unsaved edits only the history is refreshed, and the controls stay as the user
            // left them.
            loadHistory(0);
        }
    } else if (event == QLatin1String("settings.changed")) {
        // The changed settings can include what this page shows from elsewhere, such as the
        // low-toner percentage and the SMTP host.
        if (!dirty) reload();
    }
}

void EmailNotifications::Impl::connectionLost() {
    // Raising both counters drops the replies still outstanding. That is what allows busy to be
    // cleared here without an old reply clearing it again during a later request.
    ++requestCounter;
    ++historyCounter;
    loaded = false;
    busy = false;
    updateControls();
}

void EmailNotifications::Impl::reload() {
    // A hidden page is not loaded; showEvent() calls this again when it appears. A pending save or
    // action must not be made stale by raising the counter, so busy ends it too.
    if (!page->isVisible() || !client.isReady() || busy) return;
    const qint64 sent = ++requestCounter;
    client.call(
        QStringLiteral("email.get"), {},
        [this, guard = QPointer<EmailNotifications>(page), sent](Result<QJsonObject> reply) {
            if (!guard || sent != requestCounter) return;
            if (!reply.ok()) {
                notice->setText(reply.error().message);
            } else if (!dirty) {
                // The flag is tested when the reply arrives, so edits made while the request was
                // under way survive.
                apply(reply.value());
            }
            updateControls();
        });
    // Sent without waiting for the settings reply. The two use different counters and may come
    // back in either order.
    loadHistory(0);
}

// Copies a stored settings object into the controls and marks the page as loaded and unedited.
// Both email.get and email.save replies come through here, so after a save the page shows what the
// collector returned.
void EmailNotifications::Impl::apply(const QJsonObject& stored) {
    applying = true;
    settings = stored;
    const QJsonObject preferences = settings.value(u"preferences").toObject();
    enabledBox->setChecked(preferences.value(u"enabled").toBool(false));
    QStringList addresses;
    for (const QJsonValue& address : preferences.value(u"recipients").toArray()) {
        addresses.append(address.toString());
    }
    recipients->setPlainText(addresses.join(u'\n'));
    const QJsonArray events = preferences.value(u"events").toArray();
    for (int index = 0; index < eventBoxes.size(); ++index) {
        // The order of the stored keys does not matter, and a key that no checkbox stands for is
        // passed over here.
        eventBoxes.at(index)->setChecked(events.contains(QLatin1String(kEvents[index].key)));
    }
    threshold->setText(QStringLiteral("Low toner: %1% or below. Change this threshold in Settings.")
                           .arg(settings.value(u"lowTonerPercent").toInteger(20)));
    const QJsonObject delivery = settings.value(u"delivery").toObject();
    // A delivery error goes before a test result. With neither, the notice keeps its present text.
    if (nonEmptyText(delivery.value(u"error"))) {
        notice->setText(delivery.value(u"error").toString());
    } else if (nonEmptyText(delivery.value(u"testState"))) {
        notice->setText(QStringLiteral("Test email: ") +
                        deliveryStateLabel(delivery.value(u"testState").toString()));
    }
    loaded = true;
    dirty = false;
    // Cleared after the last control has been set, since setting a checkbox or the recipients
    // emits its change signal at once.
    applying = false;
    updateControls();
}

void EmailNotifications::Impl::markDirty() {
    if (applying) return;
    dirty = true;
    notice->setText(QStringLiteral("Unsaved changes — save before sending a test email"));
    updateControls();
}

// Works out all the enabled states from the flags and the stored settings. It has no memory of its
// own, so it is called after a change to loaded, busy, dirty, nextCursor or the settings.
void EmailNotifications::Impl::updateControls() {
    const bool ready = client.isReady();
    const bool canSave = loaded && ready && !busy;
    saveButton->setEnabled(canSave);
    retryButton->setEnabled(canSave);
    reloadButton->setEnabled(ready && !busy);
    previewButton->setEnabled(ready && !busy);
    const QJsonObject smtp = settings.value(u"smtp").toObject();
    const QJsonValue stored = settings.value(u"preferences").toObject().value(u"recipients");
    // A test uses the saved settings, so it needs no unsaved edits, an SMTP host and sender, and
    // at least one stored recipient. The text in the recipients field is not looked at.
    testButton->setEnabled(canSave && !dirty && nonEmptyText(smtp.value(u"host")) &&
                           nonEmptyText(smtp.value(u"senderEmail")) && stored.isArray() &&
                           !stored.toArray().isEmpty());
    enabledBox->setEnabled(!busy);
    // Locked while busy, so nothing can be typed during a save that the reply would then
    // overwrite.
    recipients->setEnabled(!busy);
    for (QCheckBox* box : eventBoxes) box->setEnabled(!busy);
    olderButton->setEnabled(canSave && nextCursor > 0);
}

void EmailNotifications::Impl::submit() {
    if (!loaded || busy) return;
    static const QRegularExpression separators(QStringLiteral("[,;\n]"));
    QJsonArray addresses;
    // Commas, semicolons and line breaks all separate, and empty pieces are dropped: "a, b;"
    // followed by a line break gives the two entries "a" and "b".
    for (const QString& piece : recipients->toPlainText().split(separators, Qt::SkipEmptyParts)) {
        addresses.append(piece.trimmed());
    }
    QJsonArray events;
    for (int index = 0; index < eventBoxes.size(); ++index) {
        if (eventBoxes.at(index)->isChecked()) events.append(QLatin1String(kEvents[index].key));
    }
    // Starts from the stored settings so that the parts not edited here, such as SMTP, go back
    // unchanged.
    QJsonObject config = settings;
    config.insert(u"preferences", QJsonObject{{"enabled", enabledBox->isChecked()},
                                              {"recipients", addresses},
                                              {"events", events}});
    // Checked before anything is sent: an invalid entry shows its message at once and leaves the
    // edits and the busy flag as they were.
    const auto valid = email::readSettings(config);
    if (!valid.ok()) {
        notice->setText(valid.error().message);
        return;
    }
    busy = true;
    // Also makes a reload still in flight stale, so its older settings cannot replace the ones
    // being saved.
    const qint64 sent = ++requestCounter;
    updateControls();
    // The generation is the one that came with the settings the edits are based on. The password
    // is not edited on this page, so the request asks to preserve it.
    client.call(
        QStringLiteral("email.save"),
        {{"config", config},
         {"generation", settings.value(u"generation")},
         {"passwordAction", "preserve"}},
        [this, guard = QPointer<EmailNotifications>(page), sent](Result<QJsonObject> reply) {
            if (!guard || sent != requestCounter) return;
            busy = false;
            if (!reply.ok()) {
                notice->setText(reply.error().message);
            } else {
                apply(reply.value());
                // Set after apply(), which may have written a delivery error or test result into
                // the notice.
                notice->setText(QStringLiteral("Notification settings saved"));
                loadHistory(0);
            }
            updateControls();
        });
}

// Sends a request whose outcome is a line in the notice; the test and retry buttons use it. A call
// made while busy does nothing.
void EmailNotifications::Impl::action(const QString& method, const QJsonObject& params,
                                      const QString& successText) {
    if (busy) return;
    busy = true;
    const qint64 sent = ++requestCounter;
    updateControls();
    client.call(method, params,
                [this, guard = QPointer<EmailNotifications>(page), sent,
                 successText](Result<QJsonObject> reply) {
                    if (!guard || sent != requestCounter) return;
                    busy = false;
                    notice->setText(reply.ok() ? successText : reply.error().message);
                    updateControls();
                    // Refreshed after a failure as well, so the table shows the deliveries as the
                    // collector now has them.
                    loadHistory(0);
                });
}

// Asks for one page of history; 0 asks for the first page, and nextCursor from a reply for the one
// after it.
void EmailNotifications::Impl::loadHistory(qint64 afterRow) {
    if (!client.isReady()) return;
    // Replies to earlier calls are dropped, so clicking quickly or a notification in between
    // cannot put an older page over a newer one.
    const qint64 sent = ++historyCounter;
    client.call(
        QStringLiteral("email.history"), {{"afterRow", afterRow}, {"limit", kHistoryPage}},
        [this, guard = QPointer<EmailNotifications>(page), sent](Result<QJsonObject> reply) {
            if (!guard || sent != historyCounter) return;
            if (!reply.ok()) {
                notice->setText(reply.error().message);
                return;
            }
            fillHistory(reply.value());
        });
}

// Replaces the whole table with the given page, so older notifications take the place of the ones
// shown and are not added below them.
void EmailNotifications::Impl::fillHistory(const QJsonObject& historyPage) {
    const QJsonArray rows = historyPage.value(u"rows").toArray();
    history->setRowCount(int(rows.size()));
    for (int row = 0; row < rows.size(); ++row) {
        const QJsonObject delivery = rows.at(row).toObject();
        const QJsonValue name = delivery.value(u"printerName");
        QStringList messages;
        for (const QJsonValue& condition : delivery.value(u"conditions").toArray()) {
            messages.append(condition.toObject().value(u"message").toString());
        }
        const QString state = delivery.value(u"state").toString();
        // Seven cells in the order of the header labels. The first holds the name, or the printer
        // id when there is no name, and the condition messages on a second line, for example
        // "Lobby" above "Paper jam; Cover open".
        const QString cells[] = {
            (name.isString() ? name.toString() : delivery.value(u"printerId").toString()) + u'\n' +
                messages.join(QStringLiteral("; ")),
            delivery.value(u"recipient").toString(),
            epochText(delivery.value(u"createdAt")),
            deliveryStateLabel(state),
            QString::number(delivery.value(u"attempt").toInteger(0)),
            state == QLatin1String("retry-scheduled") ? epochText(delivery.value(u"nextAt"))
                                                      : QString(),
            delivery.value(u"error").toString(),
        };
        for (int column = 0; column < int(std::size(cells)); ++column) {
            auto* item = new QTableWidgetItem(cells[column]);
            item->setToolTip(cells[column]);
            if (column == 0) {
                // Going through a variant turns an id into text whether it came as a number or a
                // string.
                item->setData(kIdRole, delivery.value(u"id").toVariant().toString());
                item->setData(kStateRole, state);
            }
            history->setItem(row, column, item);
        }
    }
    history->resizeRowsToContents();
    // A missing cursor reads as 0, which disables the button for older notifications.
    nextCursor = historyPage.value(u"nextCursor").toInteger(0);
    const qint64 dropped = historyPage.value(u"overflowCount").toInteger(0);
    // The count is shown for any value but 0; at 0 the label is emptied and hidden, so an earlier
    // warning does not linger.
    overflow->setText(
        dropped != 0 ? QStringLiteral(
                           "Queue limit reached: %1 incidents were dropped. Monitoring continued.")
                           .arg(dropped)
                     : QString());
    overflow->setVisible(dropped != 0);
    updateControls();
}

void EmailNotifications::Impl::retrySelected() {
    const int row = history->currentRow();
    // currentRow() is -1 when no row is current, and then there is no item to ask for.
    const QTableWidgetItem* item = row >= 0 ? history->item(row, 0) : nullptr;
    if (item == nullptr) return;
    const QString state = item->data(kStateRole).toString();
    const QString id = item->data(kIdRole).toString();
    // The retry button does not follow the selected row, so the state is checked here and other
    // states get a hint.
    if (state != QLatin1String("failed") && state != QLatin1String("unconfirmed")) {
        notice->setText(QStringLiteral("Select a failed or unconfirmed notification to retry."));
        return;
    }
    const QString queued = QStringLiteral("Notification queued for retry");
    // A failed delivery is sent again without a question. An unconfirmed one may have arrived, so
    // it needs a yes, which goes along as acknowledgeDuplicate.
    if (state == QLatin1String("failed")) {
        action(QStringLiteral("email.retry"), {{"id", id}, {"acknowledgeDuplicate", false}},
               queued);
        return;
    }
    // Asked without blocking the event loop, like the window's other dialogs.
    auto* question = new QMessageBox(
        QMessageBox::Question, QStringLiteral("Possible duplicate email"),
        QStringLiteral("This email may already have been accepted. Retrying can send a duplicate. "
                       "Retry it?"),
        QMessageBox::Yes | QMessageBox::No, page);
    // Pressing Enter at once or closing the box therefore sends nothing.
    question->setDefaultButton(QMessageBox::No);
    question->setWindowModality(Qt::WindowModal);
    question->setAttribute(Qt::WA_DeleteOnClose);
    // The id is captured by value, so a history refresh while the question is open cannot change
    // which notification is retried.
    QObject::connect(question, &QMessageBox::finished, page, [this, id, queued](int answer) {
        if (answer != QMessageBox::Yes) return;
        action(QStringLiteral("email.retry"), {{"id", id}, {"acknowledgeDuplicate", true}}, queued);
    });
    question->open();
}

// Starts a preview in two stages: the collector returns a preview id, then readPreview() fetches
// the image in chunks. The busy flag stays set until the last chunk or a failure.
void EmailNotifications::Impl::showPreview() {
    if (busy) return;
    busy = true;
    const qint64 sent = ++requestCounter;
    updateControls();
    client.call(
        QStringLiteral("email.preview"), {},
        [this, guard = QPointer<EmailNotifications>(page), sent](Result<QJsonObject> reply) {
            if (!guard || sent != requestCounter) return;
            if (!reply.ok()) {
                previewFailed(reply.error().message);
                return;
            }
            // The chunk reads carry the same number as this request and do not raise the counter,
            // so the whole chain counts as one request and a lost connection ends it.
            readPreview(reply.value().value(u"previewId").toString(), 0, {}, sent);
        });
}

// Fetches the chunk at the given offset and, until the collector reports the end, calls itself
// from the reply handler with what has been received so far. Each step begins after the previous
// reply, so the chunks arrive in order.
void EmailNotifications::Impl::readPreview(const QString& previewId, qint64 offset,
                                           QByteArray received, qint64 token) {
    client.call(QStringLiteral("email.preview.read"),
                {{"previewId", previewId}, {"offset", offset}},
                [this, guard = QPointer<EmailNotifications>(page), previewId, offset,
                 received = std::move(received), token](Result<QJsonObject> reply) mutable {
                    if (!guard || token != requestCounter) return;
                    if (!reply.ok()) {
                        previewFailed(reply.error().message);
                        return;
                    }
                    const auto chunk = decodeTransferChunk(reply.value(), offset);
                    const bool eof = reply.value().value(u"eof").toBool(false);
                    // An empty chunk before the end would ask for the same offset again without
                    // end, so it counts as invalid, as does a total above the limit. An empty last
                    // chunk is accepted.
                    if (!chunk || (chunk->isEmpty() && !eof) ||
                        received.size() + chunk->size() > kMaxPreviewBytes) {
                        previewFailed(QStringLiteral("Preview image is invalid"));
                        return;
                    }
                    received += *chunk;
                    if (!eof) {
                        // The offset moves on by the decoded size: after chunks of 1000 and 500
                        // bytes the next read starts at 1500. The buffer is moved along, not
                        // copied for each chunk.
                        readPreview(previewId, offset + chunk->size(), std::move(received), token);
                        return;
                    }
                    // Cleared before the image is opened, so the page can be used again even if
                    // decoding fails.
                    busy = false;
                    updateControls();
                    openPreview(received);
                });
}

// The common end of a broken preview: it releases the busy flag that showPreview() set, without
// which the controls would stay locked.
void EmailNotifications::Impl::previewFailed(const QString& message) {
    busy = false;
    notice->setText(message);
    updateControls();
}

void EmailNotifications::Impl::openPreview(const QByteArray& png) {
    // Naming the format keeps Qt from trying its other image readers on the data.
    const QImage image = QImage::fromData(png, "PNG");
    if (image.isNull()) {
        notice->setText(QStringLiteral("Preview image is invalid"));
        return;
    }
    auto* dialog = new QDialog(page);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Sample email preview"));
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(
        wrappedLabel(QStringLiteral("Sample data — this preview does not send email."), dialog));
    auto* scroll = new QScrollArea(dialog);
    auto* card = new QLabel;
    card->setObjectName(QStringLiteral("emailPreviewImage"));
    // Scaled to a fixed width with the height in proportion: a 1600 by 1000 image becomes 800 by
    // 500, and the scroll area takes care of what does not fit.
    card->setPixmap(
        QPixmap::fromImage(image.scaledToWidth(kPreviewWidth, Qt::SmoothTransformation)));
    scroll->setWidget(card);
    layout->addWidget(scroll, 1);
    dialog->resize(860, 680);
    // show() returns at once and the dialog is not modal; it deletes itself when closed.
    dialog->show();
}

EmailNotifications::EmailNotifications(IpcClient& client, QWidget* parent)
    : QWidget(parent), impl_(std::make_unique<Impl>(this, client)) {
    impl_->build();
    impl_->updateControls();
    reload();
}

// The handlers connected to the client use impl_, so they are cut while it still exists. Replies
// that arrive later are stopped by their QPointer check.
EmailNotifications::~EmailNotifications() { disconnect(&impl_->client, nullptr, this, nullptr); }

void EmailNotifications::reload() { impl_->reload(); }

void EmailNotifications::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The page already counts as visible here, which reload() requires, so its contents are
    // refreshed each time it is shown if the client is ready and nothing is pending.
    impl_->reload();
}

}  // namespace orv
