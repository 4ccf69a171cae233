/*
 * Shows the state of updates as the collector reports it and sends the user's check, approve and
 * cancel requests to it. Requests go through one gate that lets a single call run at a time; its
 * reply updates the stored status or asks for a new one, and the widgets are then drawn from that
 * status. Change notifications, a new connection and showing the panel ask for a refresh, which a
 * short timer gathers into one request. A refresh that cannot run yet stays pending until the
 * panel is visible, the client ready and the previous call finished.
 */
#include "settings-ui/updates_panel.h"

#include <QComboBox>
#include <QDateTime>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include "core/ipc_client.h"
#include "settings-ui/installer_download_panel.h"

namespace orv {
namespace {

constexpr int kRefreshMs = 100;
// These limits keep an overlong reply from flooding the labels. They cut only what is displayed:
// an approval sends the id and digest uncut.
constexpr qsizetype kCodeChars = 64;
constexpr qsizetype kVersionChars = 100;
constexpr qsizetype kReasonChars = 256;
constexpr qsizetype kIdChars = 128;
constexpr qsizetype kDigestChars = 64;
constexpr qsizetype kNotesChars = 8192;

// A missing or non-numeric value falls back to 0 and so reads "Never", as do negative ones. Other
// times are milliseconds since the epoch, shown in local time.
QString momentText(const QJsonValue& value) {
    const qint64 ms = value.toInteger(0);
    if (ms <= 0) return QStringLiteral("Never");
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

QString versionOrUnknown(const QJsonValue& value) {
    return value.isString() ? value.toString() : QStringLiteral("Unknown");
}

}  // namespace

class UpdatesPanel::Impl {
public:
    // Neither pointer nor reference is owned: the panel owns this object, and the client has to
    // outlive the panel.
    Impl(UpdatesPanel* panel, IpcClient& ipc) : widget(panel), client(ipc) {}

    void askRefresh();
    void call(const QString& method, const QJsonObject& params);
    void handleReply(const QString& method, const Result<QJsonObject>& reply);
    void render();
    void approveSelected();
    void showRelease();
    void cancel();
    static QString cloudFollowReasonText(const QString& reason);

    UpdatesPanel* widget;
    IpcClient& client;
    // The last successful status or check reply, empty until one arrives. A failed call leaves it
    // alone, so the panel goes on showing what was last known.
    QJsonObject status;
    // True from sending a request until its reply or a disconnection; meanwhile further calls are
    // dropped, not queued.
    bool busy = false;
    // Remembers a refresh that is still owed. It is cleared just before the status request goes
    // out, so a change reported during that request sets it again and leads to another one.
    bool refreshPending = false;
    QTimer refreshTimer;
    QVBoxLayout* content = nullptr;
    QLabel* summary = nullptr;
    QLabel* phase = nullptr;
    QLabel* details = nullptr;
    QLabel* message = nullptr;
    QComboBox* releases = nullptr;
    QPushButton* checkButton = nullptr;
    QPushButton* approveButton = nullptr;
    QPushButton* cancelButton = nullptr;
    QLabel* explanation = nullptr;
};

// A reason without an entry is shown as the bare code, so a new one still reaches the user.
QString UpdatesPanel::Impl::cloudFollowReasonText(const QString& reason) {
    static const QHash<QString, QString> texts{
        {QStringLiteral("upgrade-required"),
         QStringLiteral("Upgrade required: install the trusted helper bootstrap")},
        {QStringLiteral("matching-release-unavailable"),
         QStringLiteral("Matching Linux package unavailable")},
        {QStringLiteral("matching-release-ambiguous"),
         QStringLiteral("Matching Linux package is ambiguous")},
        {QStringLiteral("cloud-version-behind"),
         QStringLiteral("Cloud version is behind this Collector; automatic downgrade blocked")},
        {QStringLiteral("health-pending"),
         QStringLiteral("Installed health has not been verified")},
        {QStringLiteral("installed-channel-unverified"),
         QStringLiteral("Installed release channel has not been verified")},
        {QStringLiteral("channel-mismatch"),
         QStringLiteral("Installed release channel differs from Cloud")},
        {QStringLiteral("cloud-target-unavailable"),
         QStringLiteral("Waiting for authorized Cloud contact")},
        {QStringLiteral("stale-cloud-follow-target"), QStringLiteral("Cloud contact expired")},
        {QStringLiteral("recovery-required"), QStringLiteral("Recovery required")},
    };
    return texts.value(reason, reason);
}

// A running timer is not restarted, so a burst of notifications cannot keep pushing the refresh
// back: five within 100 ms give one request, due 100 ms after the first. While the panel is hidden
// only the flag is set, and showing the panel starts the timer.
void UpdatesPanel::Impl::askRefresh() {
    refreshPending = true;
    if (widget->isVisible() && !refreshTimer.isActive()) refreshTimer.start();
}

void UpdatesPanel::Impl::call(const QString& method, const QJsonObject& params) {
    if (busy || !client.isReady()) return;
    // Set before rendering, so that the buttons are already disabled while the request is under
    // way.
    busy = true;
    render();
    client.call(method, params,
                [this, guard = QPointer<UpdatesPanel>(widget), method](Result<QJsonObject> reply) {
                    if (!guard) return;
                    handleReply(method, reply);
                });
}

// Ends the call that set busy. The method name decides how the reply is read: status and check
// both return a full status, while the replies to approve and cancel are not read and only cause a
// new status to be fetched.
void UpdatesPanel::Impl::handleReply(const QString& method, const Result<QJsonObject>& reply) {
    busy = false;
    if (!reply.ok()) {
        message->setText(QStringLiteral("Update unavailable: ") +
                         reply.error().code.left(kCodeChars));
    } else if (method == QLatin1String("updates.status") ||
               method == QLatin1String("updates.check")) {
        status = reply.value();
        QString text = status.value(u"errorCode").toString();
        // Clearing a filled list and adding the first item both change the current index, which
        // runs showRelease, so the details follow the new list without a call here. The first
        // eligible release ends up selected.
        releases->clear();
        for (const QJsonValue& entry : status.value(u"available").toArray()) {
            const QJsonObject release = entry.toObject();
            if (release.value(u"eligible").toBool(false)) {
                // The whole release object travels with the item, so the details and the approval
                // read the same data.
                releases->addItem(release.value(u"version").toString(), release);
            } else {
                text +=
                    QLatin1Char('\n') + release.value(u"version").toString().left(kVersionChars) +
                    QStringLiteral(": ") + release.value(u"reason").toString().left(kReasonChars);
            }
        }
        message->setText(text);
    } else {
        refreshPending = true;
    }
    render();
    // Picks up a refresh that came due during the call, when refreshTick had to turn it away, as
    // well as the one requested above.
    if (refreshPending && widget->isVisible() && !refreshTimer.isActive()) refreshTimer.start();
}

// Redraws everything except the message and the release details from the stored status, so it can
// be called at any time once the widgets exist. With an empty status it shows "idle", blank
// versions and "Last check: Never".
void UpdatesPanel::Impl::render() {
    const QJsonObject operation = status.value(u"operation").toObject();
    const QString operationPhase = operation.value(u"phase").toString();
    QString phaseText = operationPhase.isEmpty() ? QStringLiteral("idle") : operationPhase;
    // With 512 of 2048 bytes received this reads "downloading — 512 / 2048 bytes".
    if (operationPhase == QLatin1String("downloading")) {
        const QJsonObject progress = status.value(u"progress").toObject();
        phaseText += QStringLiteral(" — %1 / %2 bytes")
                         .arg(progress.value(u"received").toInteger(0))
                         .arg(progress.value(u"total").toInteger(0));
    }
    const QJsonObject follow = status.value(u"cloudFollow").toObject();
    // A missing or different mode counts as manual approval.
    const bool automatic = follow.value(u"mode") == QJsonValue(QStringLiteral("automatic"));
    explanation->setText(
        automatic ? QStringLiteral("Automatically follows your Cloud server. A qualified matching "
                                   "Linux package and trusted helper are required.")
                  : QStringLiteral("Approval downloads and installs this exact release. Settings "
                                   "will close and Harborlamp will restart."));
    QString summaryText = QStringLiteral("Installed: ") +
                          status.value(u"installed").toObject().value(u"version").toString() +
                          QStringLiteral("\nTarget: ") +
                          operation.value(u"target").toObject().value(u"version").toString() +
                          QStringLiteral("\nReporting: ") + status.value(u"reporting").toString() +
                          QStringLiteral("\nChannel: ") + status.value(u"channel").toString() +
                          QStringLiteral("\nLast check: ") + momentText(status.value(u"lastCheck"));
    // When following the cloud, its phase and versions replace the texts built above, including
    // any download progress.
    if (automatic) {
        phaseText = follow.value(u"phase").toString();
        const QString reason = follow.value(u"reason").toString();
        if (!reason.isEmpty()) phaseText += QStringLiteral(" — ") + cloudFollowReasonText(reason);
        summaryText = QStringLiteral("Collector version: ") +
                      versionOrUnknown(follow.value(u"currentVersion")) +
                      QStringLiteral("\nCloud version: ") +
                      versionOrUnknown(follow.value(u"desiredVersion")) +
                      QStringLiteral("\nLast contact: ") + momentText(follow.value(u"lastContact"));
    }
    phase->setText(phaseText);
    summary->setText(summaryText);
    releases->setVisible(!automatic);
    details->setVisible(!automatic);
    const bool usable = client.isReady() && !busy;
    checkButton->setEnabled(usable);
    // The list may hold eligible releases even in automatic mode, where it is hidden, so the mode
    // is tested as well as the count.
    approveButton->setEnabled(usable && !automatic && releases->count() > 0);
    cancelButton->setEnabled(usable && status.value(u"canCancel").toBool(false));
}

// With no release selected the data is an empty object, which leaves the headings with blank
// values.
void UpdatesPanel::Impl::showRelease() {
    const QJsonObject release = releases->currentData().toJsonObject();
    details->setText(QStringLiteral("Release: ") + release.value(u"id").toString().left(kIdChars) +
                     QStringLiteral("\nSHA-256: ") +
                     release.value(u"sha256").toString().left(kDigestChars) + QLatin1Char('\n') +
                     release.value(u"notes").toString().left(kNotesChars));
}

// The id and digest come from the same list item, so together they name exactly the selected
// release. Each approval carries a fresh request id.
void UpdatesPanel::Impl::approveSelected() {
    const QJsonObject release = releases->currentData().toJsonObject();
    call(QStringLiteral("updates.approve"),
         {{QStringLiteral("releaseId"), release.value(u"id").toString()},
          {QStringLiteral("sha256"), release.value(u"sha256").toString()},
          {QStringLiteral("requestId"), QUuid::createUuid().toString(QUuid::WithoutBraces)}});
}

// Names the operation from the last stored status, not whichever one the collector is running when
// the request arrives.
void UpdatesPanel::Impl::cancel() {
    call(QStringLiteral("updates.cancel"),
         {{QStringLiteral("operationId"),
           status.value(u"operation").toObject().value(u"id").toString()}});
}

// Creates all widgets before connecting any signal, since the handlers use their pointers
// unchecked. Widgets and layouts belong to their Qt parents; the timer is a member of Impl.
UpdatesPanel::UpdatesPanel(IpcClient& client, QWidget* parent)
    : QWidget(parent), impl_(std::make_unique<Impl>(this, client)) {
    Impl& d = *impl_;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* body = new QWidget(scroll);
    d.content = new QVBoxLayout(body);
    d.content->setContentsMargins(0, 0, 0, 0);
    const auto label = [body](const char* name = nullptr) {
        auto* created = new QLabel(body);
        // Versions, reasons and release notes come from outside the panel; as plain text, any
        // markup in them is shown literally instead of being rendered.
        created->setTextFormat(Qt::PlainText);
        created->setWordWrap(true);
        if (name != nullptr) created->setObjectName(QLatin1String(name));
        return created;
    };
    d.summary = label();
    d.phase = label("updateState");
    d.details = label();
    d.message = label();
    d.releases = new QComboBox(body);
    // Sized by a fixed length, never by measuring up to a thousand versions.
    d.releases->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    d.releases->setMinimumContentsLength(28);
    d.checkButton = new QPushButton(QStringLiteral("Check for updates"), body);
    d.checkButton->setObjectName(QStringLiteral("checkUpdates"));
    d.approveButton =
        new QPushButton(QStringLiteral("Approve update and restart Harborlamp"), body);
    d.approveButton->setObjectName(QStringLiteral("approveUpdate"));
    d.cancelButton = new QPushButton(QStringLiteral("Cancel update"), body);
    d.cancelButton->setObjectName(QStringLiteral("cancelUpdate"));
    d.explanation = label();
    // The installer download box works on its own, without the collector.
    d.content->addWidget(new InstallerDownloadPanel(body));
    for (QLabel* child : {d.summary, d.phase, d.details, d.message}) d.content->addWidget(child);
    d.content->addWidget(d.releases, 0, Qt::AlignLeft);
    for (QPushButton* button : {d.checkButton, d.approveButton, d.cancelButton}) {
        d.content->addWidget(button, 0, Qt::AlignLeft);
    }
    d.content->addWidget(d.explanation);
    d.content->addStretch();
    // The scroll area takes over the body only now, because QScrollArea needs the widget's layout
    // to be set beforehand.
    scroll->setWidget(body);

    d.refreshTimer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early: a refresh asked for during a request would then
    // start before its 100 ms after the reply are up.
    d.refreshTimer.setTimerType(Qt::PreciseTimer);
    d.refreshTimer.setInterval(kRefreshMs);
    connect(&d.refreshTimer, &QTimer::timeout, this, &UpdatesPanel::refreshTick);
    connect(d.releases, &QComboBox::currentIndexChanged, this, [this] { impl_->showRelease(); });
    connect(d.checkButton, &QPushButton::clicked, this,
            [this] { impl_->call(QStringLiteral("updates.check"), {}); });
    connect(d.approveButton, &QPushButton::clicked, this, [this] { impl_->approveSelected(); });
    connect(d.cancelButton, &QPushButton::clicked, this, [this] { impl_->cancel(); });
    connect(&client, &IpcClient::ready, this, [this] { impl_->askRefresh(); });
    connect(&client, &IpcClient::notification, this, [this](const QString& event) {
        if (event == QLatin1String("updates.changed")) impl_->askRefresh();
    });
    connect(&client, &IpcClient::disconnected, this, [this] {
        // The reply to a call under way may never come. Were busy left set, every later call and
        // refresh would be refused even after reconnecting.
        impl_->busy = false;
        impl_->message->setText(
            QStringLiteral("Collector disconnected. An approved update continues independently."));
        impl_->render();
    });
    // The empty list has sent no index change yet, so the details need this first fill.
    d.showRelease();
    d.render();
}

// Defined here, where Impl is complete, as its unique_ptr needs the full type to delete it.
UpdatesPanel::~UpdatesPanel() = default;

// Turning a tick away keeps refreshPending set and loses nothing: showEvent, the client's ready
// signal or handleReply starts the timer again, depending on which condition failed.
void UpdatesPanel::refreshTick() {
    Impl& d = *impl_;
    if (!isVisible() || !d.client.isReady() || d.busy) return;
    d.refreshPending = false;
    d.call(QStringLiteral("updates.status"), {});
}

void UpdatesPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Asks on every show, even with no refresh pending, because the stored status may have aged
    // while the panel was hidden.
    impl_->askRefresh();
}

}  // namespace orv
