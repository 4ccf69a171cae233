/*
 * Shows the collector's SMTP settings in a form and sends edits back over the IPC client. A load
 * runs from reload() through an email.get reply to apply(), which fills the widgets; a save runs
 * from submit() through local validation and email.save, whose reply goes through apply() as well.
 * One request counter covers both, so a reply overtaken by a newer request or a lost connection is
 * ignored. Four flags, loaded, busy, dirty and applying, decide what may be sent or overwritten,
 * and updateControls() must run after a change to those it reads.
 */
#include "settings-ui/smtp_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "core/ipc_client.h"
#include "email/settings/settings.h"
#include "settings-ui/form_layout.h"

namespace orv {
namespace {

constexpr int kStartTlsPort = 587;
constexpr int kTlsPort = 465;
// One character past the collector's limit: a longer secret is refused there with its own
// message instead of being cut here without a word.
constexpr int kPasswordLength = 4096 + 1;

QLineEdit* lineEdit(const char* objectName, int maxLength, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(objectName));
    edit->setMaxLength(maxLength);
    return edit;
}

// Plain text matters for the notice label, which shows error messages from replies: markup in them
// appears as written instead of being rendered.
QLabel* wrappedLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// A status other than the two named ones, or a reply without one, falls through to the last text,
// so the form does not claim a password it was not told about.
QString passwordStatusText(const QString& status) {
    if (status == QLatin1String("persistent")) {
        return QStringLiteral("Password saved securely on this computer");
    }
    if (status == QLatin1String("session")) {
        return QStringLiteral(
            "Password available for this session only; re-enter it after "
            "restarting");
    }
    return QStringLiteral(
        "No password available; enter one if your server requires "
        "authentication");
}

}  // namespace

class SmtpSettings::Impl {
public:
    Impl(SmtpSettings* form, IpcClient& ipc) : owner(form), client(ipc) {}

    void build();
    void reload();
    void apply(const QJsonObject& reply);
    void submit();
    void updateControls();
    void markChanged();
    void connectionLost();

    SmtpSettings* owner;
    // Held by reference and used again in the form's destructor, so the client must outlive the
    // form.
    IpcClient& client;
    // Raised by each email.get, each email.save and a lost connection. A reply counts only if the
    // number it was sent with is still the current one.
    quint64 requestCounter = 0;
    // True once apply() has filled the form, and false again after a disconnect. submit() refuses
    // without it, since there would be no current settings to build on.
    bool loaded = false;
    // True while an email.save is out. It blocks a second save and a reload, and disables the
    // fields.
    bool busy = false;
    // True while the form holds edits that are not saved. A reload reply is then not applied, so
    // it cannot wipe what the user typed.
    bool dirty = false;
    // True while apply() writes to the widgets, whose change signals fire for code as well as for
    // the user; without it a load would mark itself as an edit.
    bool applying = false;
    // The last full reply, including the parts this form does not show. submit() copies it and
    // replaces only the smtp object.
    QJsonObject settings;
    QLineEdit* host = nullptr;
    QSpinBox* port = nullptr;
    QComboBox* security = nullptr;
    QLineEdit* username = nullptr;
    QLineEdit* password = nullptr;
    QCheckBox* clearPassword = nullptr;
    QLineEdit* senderName = nullptr;
    QLineEdit* senderEmail = nullptr;
    QLabel* passwordStatus = nullptr;
    QLabel* notice = nullptr;
    QPushButton* saveButton = nullptr;
    QPushButton* reloadButton = nullptr;
};

void SmtpSettings::Impl::build() {
    auto* outer = new QVBoxLayout(owner);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* group = new QGroupBox(QStringLiteral("Email server (SMTP)"), owner);
    outer->addWidget(group);
    // The group's own padding insets it, as the monitoring preferences above.
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    host = lineEdit("smtpHost", 256, group);
    port = new QSpinBox(group);
    port->setObjectName(QStringLiteral("smtpPort"));
    port->setRange(1, 65535);
    // Set after the range, as 587 lies above a new spin box's upper limit of 99.
    port->setValue(kStartTlsPort);
    port->setFixedWidth(180);
    security = new QComboBox(group);
    security->setObjectName(QStringLiteral("smtpSecurity"));
    // The order of the entries matters: apply() selects 0 for STARTTLS and 1 for TLS. The data
    // strings are what submit() sends.
    security->addItem(QStringLiteral("STARTTLS (recommended)"), QStringLiteral("starttls"));
    security->addItem(QStringLiteral("TLS from connection start"), QStringLiteral("tls"));
    username = lineEdit("smtpUsername", 256, group);
    password = lineEdit("smtpPassword", kPasswordLength, group);
    password->setEchoMode(QLineEdit::Password);
    password->setPlaceholderText(QStringLiteral("Leave blank to keep the saved password"));
    clearPassword = new QCheckBox(QStringLiteral("Clear saved password"), group);
    clearPassword->setObjectName(QStringLiteral("smtpClearPassword"));
    senderName = lineEdit("smtpSenderName", 256, group);
    senderEmail = lineEdit("smtpSenderEmail", 256, group);

    // Each label is its field's buddy, which also gives the field its accessible name.
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Server"), host);
    form->addRow(QStringLiteral("Port"), port);
    form->addRow(QStringLiteral("Security"), security);
    form->addRow(QStringLiteral("Username (optional)"), username);
    form->addRow(QStringLiteral("Password / app password"), password);
    form->addRow(QString(), clearPassword);
    form->addRow(QStringLiteral("Sender name"), senderName);
    form->addRow(QStringLiteral("Sender email"), senderEmail);
    configureFormLayout(form, 168);
    // clearPassword is left out because its row label is empty and the box carries its own text.
    for (QWidget* field : std::initializer_list<QWidget*>{host, port, security, username, password,
                                                          senderName, senderEmail}) {
        if (auto* label = qobject_cast<QLabel*>(form->labelForField(field))) {
            field->setAccessibleName(label->text());
        }
    }
    layout->addLayout(form);

    passwordStatus = wrappedLabel(QString(), group);
    passwordStatus->setObjectName(QStringLiteral("smtpPasswordStatus"));
    layout->addWidget(passwordStatus);
    layout->addWidget(wrappedLabel(
        QStringLiteral("Connections require verified TLS. For accounts that require it, use an "
                       "app password. Unauthenticated relays can leave username and password "
                       "empty."),
        group));
    notice = wrappedLabel(QString(), group);
    notice->setObjectName(QStringLiteral("smtpNotice"));
    layout->addWidget(notice);
    auto* buttons = new QHBoxLayout;
    saveButton = new QPushButton(QStringLiteral("Save SMTP settings"), group);
    saveButton->setObjectName(QStringLiteral("smtpSave"));
    saveButton->setProperty("primary", true);
    reloadButton = new QPushButton(QStringLiteral("Reload saved settings"), group);
    reloadButton->setObjectName(QStringLiteral("smtpReload"));
    buttons->addWidget(saveButton);
    buttons->addWidget(reloadButton);
    buttons->addStretch();
    layout->addLayout(buttons);
    passwordStatus->setText(passwordStatusText(QString()));

    // The signals are connected only after the widgets have their start values, so building the
    // form does not mark it as changed.
    for (QLineEdit* edit : {host, username, password, senderName, senderEmail}) {
        QObject::connect(edit, &QLineEdit::textChanged, owner, [this] { markChanged(); });
    }
    QObject::connect(port, &QSpinBox::valueChanged, owner, [this] { markChanged(); });
    QObject::connect(security, &QComboBox::currentIndexChanged, owner, [this] {
        // While loading, the stored port must stand. For TLS on port 2465, apply() sets the port
        // first and then the security; without this return the second step would reset the port to
        // 465.
        if (applying) return;
        port->setValue(security->currentData().toString() == QLatin1String("tls") ? kTlsPort
                                                                                  : kStartTlsPort);
        // Needed although the port's own signal also leads to markChanged(): if the port already
        // reads 465 when TLS is picked, its value does not change and no signal comes.
        markChanged();
    });
    QObject::connect(clearPassword, &QCheckBox::toggled, owner, [this](bool checked) {
        // Clearing and replacing exclude each other, so typed text is dropped here and
        // updateControls() then disables the password field.
        if (checked) password->clear();
        updateControls();
        if (!applying) markChanged();
    });
    QObject::connect(saveButton, &QPushButton::clicked, owner, [this] { submit(); });
    QObject::connect(reloadButton, &QPushButton::clicked, owner, [this] {
        // Discarding the edits is the point of this button. With dirty still set, the reply would
        // arrive but not be applied.
        dirty = false;
        reload();
    });
    QObject::connect(&client, &IpcClient::ready, owner, [this] { reload(); });
    QObject::connect(&client, &IpcClient::disconnected, owner, [this] { connectionLost(); });
    QObject::connect(&client, &IpcClient::notification, owner, [this](const QString& event) {
        // Skipped while the user is editing, and during a save, whose own reply brings the new
        // state.
        if (event == QLatin1String("email.changed") && !dirty && !busy) reload();
    });
}

void SmtpSettings::Impl::markChanged() {
    if (applying) return;
    dirty = true;
    notice->setText(QStringLiteral("Unsaved SMTP changes"));
    updateControls();
}

void SmtpSettings::Impl::connectionLost() {
    // Makes the reply to a request still out count as stale. Since a save's reply can then no
    // longer clear busy, it is cleared here.
    ++requestCounter;
    loaded = false;
    busy = false;
    password->clear();
    updateControls();
}

void SmtpSettings::Impl::reload() {
    // A hidden form is loaded by showEvent() later. The busy test also protects the save: a new
    // request would raise the counter, the save's reply would be dropped, and busy would stay set.
    if (!owner->isVisible() || !client.isReady() || busy) return;
    const quint64 sent = ++requestCounter;
    client.call(QStringLiteral("email.get"), {},
                [this, guard = QPointer<SmtpSettings>(owner), sent](Result<QJsonObject> reply) {
                    if (!guard || sent != requestCounter) return;
                    if (!reply.ok()) {
                        notice->setText(reply.error().message);
                    } else if (!dirty) {
                        // dirty is tested when the reply arrives, not when the request is sent, so
                        // an edit made in between survives.
                        apply(reply.value());
                    }
                    updateControls();
                });
}

void SmtpSettings::Impl::apply(const QJsonObject& reply) {
    applying = true;
    settings = reply;
    const QJsonObject smtp = settings.value(u"smtp").toObject();
    host->setText(smtp.value(u"host").toString());
    const QJsonValue portValue = smtp.value(u"port");
    // A port that is missing, not a number or not whole becomes 587; one outside 1..65535 is
    // clamped by the spin box, so 70000 shows as 65535.
    port->setValue(portValue.isDouble() ? int(portValue.toInteger(kStartTlsPort)) : kStartTlsPort);
    security->setCurrentIndex(smtp.value(u"security").toString() == QLatin1String("tls") ? 1 : 0);
    username->setText(smtp.value(u"username").toString());
    senderName->setText(smtp.value(u"senderName").toString());
    senderEmail->setText(smtp.value(u"senderEmail").toString());
    password->clear();
    clearPassword->setChecked(false);
    passwordStatus->setText(passwordStatusText(settings.value(u"passwordStatus").toString()));
    loaded = true;
    dirty = false;
    // Reset only after the last widget is written, as each write above may emit a change signal.
    applying = false;
    updateControls();
}

void SmtpSettings::Impl::submit() {
    if (!loaded || busy) return;
    QJsonObject config = settings;
    config.insert(u"smtp", QJsonObject{{"host", host->text()},
                                       {"port", port->value()},
                                       {"security", security->currentData().toString()},
                                       {"username", username->text()},
                                       {"senderName", senderName->text()},
                                       {"senderEmail", senderEmail->text()}});
    // Checks the settings locally before sending. On an error nothing is sent and the fields,
    // including the typed password, stay as they are for correction.
    const auto valid = email::readSettings(config);
    if (!valid.ok()) {
        notice->setText(valid.error().message);
        return;
    }
    // The stored password is not known here, so the request says what to do with it. A ticked box
    // gives "clear", an empty field gives "preserve", and typed text gives "replace", the one case
    // in which the password itself is sent.
    QString action = QStringLiteral("replace");
    if (clearPassword->isChecked()) {
        action = QStringLiteral("clear");
    } else if (password->text().isEmpty()) {
        action = QStringLiteral("preserve");
    }
    // The generation is the one received with the settings being edited, not a freshly fetched
    // one.
    const QJsonObject params{
        {"config", config},
        {"generation", settings.value(u"generation")},
        {"passwordAction", action},
        {"password", action == QLatin1String("replace") ? password->text() : QString()}};
    busy = true;
    // Also outdates an email.get still on its way, whose older settings would otherwise be applied
    // while the save is out.
    const quint64 sent = ++requestCounter;
    updateControls();
    client.call(QStringLiteral("email.save"), params,
                [this, guard = QPointer<SmtpSettings>(owner), sent](Result<QJsonObject> reply) {
                    if (!guard || sent != requestCounter) return;
                    busy = false;
                    // The typed password is not kept after a reply, whether or not the save
                    // succeeded. Clearing it can trigger markChanged(), which writes its own
                    // notice, so the result's notice has to be set after this.
                    password->clear();
                    if (!reply.ok()) {
                        notice->setText(reply.error().message);
                    } else {
                        apply(reply.value());
                        notice->setText(QStringLiteral("SMTP settings saved"));
                    }
                    updateControls();
                });
}

void SmtpSettings::Impl::updateControls() {
    const bool ready = client.isReady();
    saveButton->setEnabled(loaded && !busy && ready);
    reloadButton->setEnabled(!busy && ready);
    for (QWidget* field : std::initializer_list<QWidget*>{host, username, senderName, senderEmail,
                                                          port, security, clearPassword}) {
        // Locked during a save because its reply is written over the fields, and anything typed
        // meanwhile would be lost.
        field->setEnabled(!busy);
    }
    password->setEnabled(!busy && !clearPassword->isChecked());
}

SmtpSettings::SmtpSettings(IpcClient& client, QWidget* parent)
    : QWidget(parent), impl_(std::make_unique<Impl>(this, client)) {
    impl_->build();
    impl_->updateControls();
    reload();
}

// The client's signals run lambdas that use impl_, which is destroyed before the QObject base
// would drop the connections itself. Cutting them here closes that gap.
SmtpSettings::~SmtpSettings() { disconnect(&impl_->client, nullptr, this, nullptr); }

void SmtpSettings::reload() { impl_->reload(); }

// The first load starts here: in the constructor the form is not visible yet, so reload() returns
// early there. Showing the form again also refreshes it, unless it has unsaved edits.
void SmtpSettings::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    impl_->reload();
}

}  // namespace orv
