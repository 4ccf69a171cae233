/*
 * Turns the collector's access.state reply into the page's text, button state and signals. The
 * client's ready signal and two of its notifications start reload(), whose reply goes to
 * applyState() or, after a failure, through resetState() into applyState() as well. A reply counts
 * only while its request number is still the latest, and a disconnect raises that number too.
 */
#include "settings-ui/access_setup.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/ipc_client.h"

namespace orv {

class AccessSetup::Impl {
public:
    Impl(AccessSetup* page, IpcClient& ipc) : widget(page), client(ipc) {}

    void reload();
    void applyState(const QJsonObject& next);
    void resetState();

    AccessSetup* widget;
    IpcClient& client;
    QJsonObject state;
    // Number of the latest request. A disconnect raises it without sending anything, which
    // outdates the replies still under way.
    quint64 requestCounter = 0;
    QLabel* status = nullptr;
    QLabel* error = nullptr;
    QPushButton* cloudLogin = nullptr;
};

void AccessSetup::Impl::reload() {
    if (!client.isReady()) return;
    const quint64 sent = ++requestCounter;
    client.call(QStringLiteral("access.state"), {},
                [this, guard = QPointer<AccessSetup>(widget), sent](Result<QJsonObject> reply) {
                    // The guard is tested first because this object dies with the page, so
                    // requestCounter may be read only while the page lives. With requests 4 and 5
                    // under way, the reply to 4 finds the counter at 5 and is dropped.
                    if (!guard || sent != requestCounter) return;
                    if (!reply.ok()) {
                        resetState();
                        error->setText(reply.error().message);
                        return;
                    }
                    applyState(reply.value());
                });
}

void AccessSetup::Impl::applyState(const QJsonObject& next) {
    state = next;
    QString text;
    // managedMonitoring is tested first, so it decides the text when both flags are set. A missing
    // flag counts as false.
    if (state.value(u"managedMonitoring").toBool(false)) {
        text = QStringLiteral("Cloud account connected. Local monitoring is available.");
    } else if (state.value(u"cloudAuthenticated").toBool(false)) {
        text = QStringLiteral("Cloud login verified. Add printers to get started.");
    } else {
        text = QStringLiteral("Sign in to your Cloud account to connect this collector.");
    }
    const QString failure = state.value(u"error").toString();
    if (!failure.isEmpty()) text += QLatin1Char('\n') + failure;
    status->setText(text);
    cloudLogin->setEnabled(client.isReady());
    // stateChanged goes out before accessReady, so a listener to both has the new state when
    // access is announced.
    emit widget->stateChanged(state);
    if (state.value(u"canMonitor").toBool(false)) emit widget->accessReady();
}

// Works on a copy of the last state: the access flags are cleared and the other members stay.
// Going through applyState() tells listeners of the loss, and accessReady is not emitted because
// canMonitor is false by then.
void AccessSetup::Impl::resetState() {
    QJsonObject cleared = state;
    cleared.insert(QStringLiteral("setupRequired"), true);
    for (const char* flag :
         {"canMonitor", "canConfigure", "cloudAuthenticated", "managedMonitoring"}) {
        cleared.insert(QLatin1String(flag), false);
    }
    applyState(cleared);
}

AccessSetup::AccessSetup(IpcClient& client, QWidget* parent)
    : QWidget(parent), impl_(std::make_unique<Impl>(this, client)) {
    setObjectName(QStringLiteral("accessPage"));
    Impl& d = *impl_;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);
    d.status = new QLabel(QStringLiteral("Connecting to the local collector…"), this);
    d.status->setObjectName(QStringLiteral("accessStatus"));
    d.status->setTextFormat(Qt::PlainText);
    d.status->setWordWrap(true);
    layout->addWidget(d.status);
    auto* row = new QHBoxLayout;
    d.cloudLogin = new QPushButton(QStringLiteral("Cloud login"), this);
    d.cloudLogin->setObjectName(QStringLiteral("accessCloudLogin"));
    d.cloudLogin->setProperty("primary", true);
    d.cloudLogin->setEnabled(client.isReady());
    row->addWidget(d.cloudLogin);
    row->addStretch();
    layout->addLayout(row);
    auto* explanation = new QLabel(
        QStringLiteral("Cloud login uses your server URL, username and password."), this);
    explanation->setTextFormat(Qt::PlainText);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);
    d.error = new QLabel(this);
    d.error->setTextFormat(Qt::PlainText);
    d.error->setWordWrap(true);
    layout->addWidget(d.error);
    layout->addStretch();
    auto* updates = new QPushButton(QStringLiteral("Updates"), this);
    updates->setObjectName(QStringLiteral("setupUpdates"));
    layout->addWidget(updates, 0, Qt::AlignLeft);

    connect(d.cloudLogin, &QPushButton::clicked, this, &AccessSetup::requestCloudLogin);
    connect(updates, &QPushButton::clicked, this, &AccessSetup::requestUpdates);
    connect(&client, &IpcClient::ready, this, [this] { impl_->reload(); });
    connect(&client, &IpcClient::notification, this, [this](const QString& event) {
        if (event == QLatin1String("access.changed") || event == QLatin1String("cloud.changed")) {
            impl_->reload();
        }
    });
    connect(&client, &IpcClient::disconnected, this, [this] {
        // Raised first, so that a reply arriving after the disconnect cannot bring the old state
        // back.
        ++impl_->requestCounter;
        impl_->resetState();
        // Must follow resetState(), which writes the sign-in text into the same label.
        impl_->status->setText(
            QStringLiteral("Collector disconnected. Reopen the app to reconnect."));
    });
    // A client that was ready before the connections above were made may not emit ready again, so
    // the first load starts here.
    if (client.isReady()) d.reload();
}

AccessSetup::~AccessSetup() = default;

void AccessSetup::reload() { impl_->reload(); }

}  // namespace orv
