/*
 * Implements the dialog that adds a printer or edits an existing one through the collector.
 * begin() asks for a detection of the typed address; its reply stores a detection id that submit()
 * sends along when saving. invalidate() is the common way back: it drops the held detection,
 * cancels it at the collector and makes replies still on their way stale. It runs on a changed
 * address, expiry, changed cloud settings, disconnection, a failed save and closing.
 * updateButtons() derives what may be clicked from this state, so it follows each change.
 */
#include "settings-ui/printer_editor.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include "core/ipc_client.h"
#include "settings-ui/appearance.h"
#include "settings-ui/form_layout.h"
#include "settings-ui/operation_error.h"

namespace orv {
namespace {

// Five minutes, after which a held detection is dropped and the printer has to be detected again.
constexpr int kValidityMs = 300'000;

// Plain text matters here, as these labels show strings from the collector that Qt might otherwise
// render as rich text.
QLabel* plainLabel(const char* objectName, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(objectName));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QLineEdit* field(const char* objectName, const QString& text, int maxLength,
                 const char* placeholder, QWidget* parent) {
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(QLatin1String(objectName));
    edit->setMaxLength(maxLength);
    edit->setPlaceholderText(QString::fromUtf8(placeholder));
    return edit;
}

// Maps a reading's state to one of five known words. A missing, non-string or unknown value
// becomes "unavailable", so no unexpected text reaches the label.
QString availabilityWord(const QJsonValue& value) {
    const QString word = value.toString();
    for (const char* known : {"available", "unavailable", "unsupported", "partial", "stale"}) {
        if (word == QLatin1String(known)) return word;
    }
    return QStringLiteral("unavailable");
}

}  // namespace

// State and steps of one dialog. A detection is held while detectionId is not empty; detectedHost
// then names the address it belongs to. The generation is fixed when the dialog opens and goes out
// with detect and save requests.
class PrinterEditor::Impl {
public:
    Impl(PrinterEditor* dialog, IpcClient& ipc, qint64 gen, const QJsonObject& object)
        : owner(dialog), client(ipc), printer(object), generation(gen) {}

    // A printer object without an id, or an empty one, means a new printer.
    bool addMode() const { return printer.value(u"id").toString().isEmpty(); }
    bool hostUnchanged() const;
    bool referenceAcceptable() const;
    void updateButtons();
    void begin();
    void invalidate();
    void submit();

    PrinterEditor* owner;
    IpcClient& client;
    const QJsonObject printer;
    const qint64 generation;
    // Raised by invalidate(); a detection reply counts only if the number it was sent with is
    // still current.
    quint64 serial = 0;
    bool detecting = false;
    bool saving = false;
    // Stays set after a successful detection, so that invalidate() can cancel a held detection as
    // well as a running one.
    QString requestId;
    QString detectionId;
    QString detectedHost;
    QTimer validity;
    QLineEdit* host = nullptr;
    QLineEdit* referenceId = nullptr;
    QLineEdit* name = nullptr;
    QPushButton* detect = nullptr;
    QPushButton* save = nullptr;
    QLabel* model = nullptr;
    QLabel* result = nullptr;
    QLabel* error = nullptr;
};

// Ignores case and outer spaces: " Printer-A" equals a stored "printer-a". False when adding, so a
// new printer cannot be saved without a detection.
bool PrinterEditor::Impl::hostUnchanged() const {
    return !addMode() && host->text().trimmed().compare(printer.value(u"host").toString(),
                                                        Qt::CaseInsensitive) == 0;
}

// Requires something besides spaces and refuses control characters. The second test looks at the
// untrimmed text, so a tab at either end is refused too.
bool PrinterEditor::Impl::referenceAcceptable() const {
    static const QRegularExpression control(QStringLiteral("[\\p{Cc}]"));
    return !referenceId->text().trimmed().isEmpty() && !referenceId->text().contains(control);
}

void PrinterEditor::Impl::updateButtons() {
    const bool ready = client.isReady() && !saving;
    const QString address = host->text().trimmed();
    detect->setEnabled(ready && !detecting && !address.isEmpty());
    // Save opens in two ways: the stored address is unchanged, or a detection is held for exactly
    // the address now typed. A running detection blocks both.
    save->setEnabled(ready && referenceAcceptable() && !detecting &&
                     (hostUnchanged() || (!detectionId.isEmpty() && detectedHost == address)));
    for (QLineEdit* edit : {host, referenceId, name}) edit->setEnabled(!saving);
}

// Starts a detection, ignoring the call while another one or a save is running.
void PrinterEditor::Impl::begin() {
    if (detecting || saving) return;
    // Must come before serial is copied below, since it raises the number. If it goes from 0 to 1
    // here, this request carries 1; editing the address makes it 2, and the late reply is dropped.
    invalidate();
    error->clear();
    detecting = true;
    requestId = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    const quint64 sent = serial;
    const QString address = host->text().trimmed();
    result->setText(QStringLiteral("Checking printer…"));
    updateButtons();
    QJsonObject params{{"host", address}, {"generation", generation}, {"requestId", requestId}};
    if (addMode()) {
        params.insert(u"wakeHttps", true);
    } else {
        // An existing printer is named in the detection request, because the later save with a
        // detection id carries no printer id.
        params.insert(u"printerId", printer.value(u"id"));
    }
    client.call(
        QStringLiteral("printers.detect"), params,
        [this, guard = QPointer<PrinterEditor>(owner), sent, address](Result<QJsonObject> reply) {
            // The guard has to be tested first: once the dialog is gone, serial no longer exists.
            if (!guard || sent != serial) return;
            detecting = false;
            const auto fail = [this](const QString& text) {
                error->setText(text);
                showOperationError(owner, QStringLiteral("Printer detection failed"), text);
            };
            if (!reply.ok()) {
                fail(reply.error().code == QLatin1String("busy")
                         ? QStringLiteral("Printer detection is busy. Try again.")
                         : QStringLiteral("Could not detect this printer. Check the address and "
                                          "connection, or ask your administrator to update "
                                          "printer access."));
                result->setText(QStringLiteral("Printer not connected"));
                updateButtons();
                return;
            }
            const QJsonObject detected = reply.value();
            const QString id = detected.value(u"detectionId").toString();
            // The reply must name the address that was asked for, apart from case, and carry an
            // id; otherwise nothing is stored and Save cannot rely on it.
            if (detected.value(u"host").toString().compare(address, Qt::CaseInsensitive) != 0 ||
                id.isEmpty()) {
                fail(QStringLiteral("Printer setup changed. Detect the printer again."));
                updateButtons();
                return;
            }
            detectionId = id;
            // Keeps the typed spelling, not the reply's, because updateButtons() compares it
            // exactly with the field. Had the reply answered "PRINTER-A" for "printer-a", storing
            // that would keep Save disabled.
            detectedHost = address;
            model->setText(detected.value(u"model").toString());
            const QJsonObject readings = detected.value(u"readings").toObject();
            result->setText(QStringLiteral("Health: %1 · Supplies: %2\nCounters: %3")
                                .arg(availabilityWord(readings.value(u"status")),
                                     availabilityWord(readings.value(u"supplies")),
                                     availabilityWord(readings.value(u"counters"))));
            // Starts the expiry only once there is a detection to expire; invalidate() stops it
            // again.
            validity.start(kValidityMs);
            updateButtons();
        });
}

// Forgets the current detection, running or held. It may be called repeatedly: with requestId
// already empty no cancel request is sent. The result label is cleared as well, so callers that
// want to explain themselves set its text afterwards, while the error label is left alone.
void PrinterEditor::Impl::invalidate() {
    ++serial;
    validity.stop();
    if (!requestId.isEmpty() && client.isReady()) {
        // The outcome of the cancellation does not matter here, so the reply is ignored.
        client.call(QStringLiteral("printers.cancelDetection"), {{"requestId", requestId}},
                    [](const Result<QJsonObject>&) {});
    }
    requestId.clear();
    detectionId.clear();
    detectedHost.clear();
    detecting = false;
    model->clear();
    result->clear();
    updateButtons();
}

// Saves by one of two requests, chosen by whether a detection is held. While saving is set,
// updateButtons() disables the fields and both buttons.
void PrinterEditor::Impl::submit() {
    if (!save->isEnabled() || saving) return;
    saving = true;
    error->clear();
    updateButtons();
    QJsonObject params{{"generation", generation},
                       {"name", name->text().trimmed()},
                       {"referenceId", referenceId->text().trimmed()}};
    QString method;
    // An unchanged address with no detection needs only a rename. If the user did detect again,
    // the held detection is used even though the address is the same.
    if (hostUnchanged() && detectionId.isEmpty()) {
        method = QStringLiteral("printers.rename");
        params.insert(u"id", printer.value(u"id"));
        // Clearing the name of an existing printer keeps its current name. In the other branch a
        // blank name is sent as it is.
        if (params.value(u"name").toString().isEmpty()) {
            params.insert(u"name", printer.value(u"name"));
        }
    } else {
        method = QStringLiteral("printers.addDetected");
        params.insert(u"host", detectedHost);
        params.insert(u"detectionId", detectionId);
    }
    client.call(method, params,
                [this, guard = QPointer<PrinterEditor>(owner)](Result<QJsonObject> reply) {
                    if (!guard) return;
                    // Cleared before updateButtons() runs again, or the fields would stay disabled
                    // after a failure.
                    saving = false;
                    if (!reply.ok()) {
                        // A failed save gives up its detection. A changed or new address must be
                        // detected again, while a plain rename can be retried at once.
                        invalidate();
                        error->setText(reply.error().message);
                        showOperationError(owner, QStringLiteral("Printer save failed"),
                                           reply.error().message);
                        updateButtons();
                        return;
                    }
                    // Sent before accept(), so listeners learn the id while the dialog is still
                    // open.
                    emit owner->saved(reply.value().value(u"id").toString());
                    owner->accept();
                });
}

// Builds the form, filled from the given printer, and only then connects the signals. The initial
// texts therefore do not count as edits that would invalidate or clear anything.
PrinterEditor::PrinterEditor(IpcClient& client, qint64 generation, const QJsonObject& printer,
                             QWidget* parent)
    : QDialog(parent), impl_(std::make_unique<Impl>(this, client, generation, printer)) {
    Impl& d = *impl_;
    const bool add = d.addMode();
    setWindowTitle(add ? QStringLiteral("Add printer") : QStringLiteral("Edit printer"));
    applyAppearance(this);
    resize(540, 470);
    setMinimumSize(480, 430);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(16);
    auto* heading = new QLabel(
        add ? QStringLiteral("Connect a printer") : QStringLiteral("Update your printer"), this);
    // The window's style sheet sets every widget's font size, so the heading states its own.
    heading->setStyleSheet(QStringLiteral("font-size: 20pt; font-weight: 700;"));
    layout->addWidget(heading);
    auto* intro = new QLabel(QStringLiteral("Enter the printer address. Harborlamp checks the "
                                            "model and chooses its settings automatically."),
                             this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* form = new QFormLayout;
    d.host = field("printerHost", printer.value(u"host").toString(), 255, "192.168.40.250", this);
    d.referenceId = field("printerReferenceId", printer.value(u"referenceId").toString(), 120,
                          "Required · e.g. MFP-001", this);
    d.referenceId->setAccessibleName(QStringLiteral("Printer ID"));
    d.name = field("printerName", printer.value(u"name").toString(), 120,
                   "Optional · e.g. Reception", this);
    form->addRow(QStringLiteral("Address"), d.host);
    form->addRow(QStringLiteral("ID"), d.referenceId);
    form->addRow(QStringLiteral("Name"), d.name);
    configureFormLayout(form, 90);
    layout->addLayout(form);

    auto* detectRow = new QHBoxLayout;
    d.detect = new QPushButton(QStringLiteral("Detect printer"), this);
    d.detect->setObjectName(QStringLiteral("detectPrinter"));
    // Dialog buttons are auto-default unless told otherwise. Turning that off here and on Cancel
    // leaves Enter to the Save button.
    d.detect->setAutoDefault(false);
    detectRow->addWidget(d.detect);
    detectRow->addStretch();
    layout->addLayout(detectRow);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("detectedReadings"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // Has no parent yet; the scroll area takes ownership in setWidget below.
    auto* block = new QWidget;
    auto* blockLayout = new QVBoxLayout(block);
    blockLayout->setContentsMargins(0, 0, 0, 0);
    blockLayout->setSpacing(8);
    d.model = plainLabel("detectedBrandModel", block);
    QFont modelFont = d.model->font();
    modelFont.setWeight(QFont::Bold);
    d.model->setFont(modelFont);
    d.result = plainLabel("printerSetupResult", block);
    blockLayout->addWidget(d.model);
    blockLayout->addWidget(d.result);
    blockLayout->addStretch();
    scroll->setWidget(block);
    layout->addWidget(scroll, 1);

    d.error = plainLabel("editorError", this);
    layout->addWidget(d.error);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setAutoDefault(false);
    d.save =
        new QPushButton(add ? QStringLiteral("Add printer") : QStringLiteral("Save changes"), this);
    d.save->setObjectName(QStringLiteral("addDetectedPrinter"));
    d.save->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(d.save);
    layout->addLayout(buttons);

    d.validity.setSingleShot(true);
    connect(&d.validity, &QTimer::timeout, this, &PrinterEditor::validityTick);
    // Any edit of the address drops the detection, even one that is typed back afterwards, because
    // the held id belongs to the earlier request.
    connect(d.host, &QLineEdit::textChanged, this, [this] {
        impl_->invalidate();
        impl_->error->clear();
        impl_->updateButtons();
    });
    // The ID takes no part in detection, so changing it only decides anew whether Save is
    // available. The name is optional and is simply read in submit().
    connect(d.referenceId, &QLineEdit::textChanged, this, [this] {
        impl_->error->clear();
        impl_->updateButtons();
    });
    connect(d.detect, &QPushButton::clicked, this, [this] { impl_->begin(); });
    connect(d.save, &QPushButton::clicked, this, [this] { impl_->submit(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // finished covers both accepting and rejecting, so a detection does not stay open at the
    // collector after the dialog closes.
    connect(this, &QDialog::finished, this, [this] { impl_->invalidate(); });
    connect(&client, &IpcClient::notification, this, [this](const QString& event) {
        if (event != QLatin1String("cloud.changed")) return;
        impl_->invalidate();
        // Set after invalidate(), which clears this label.
        impl_->result->setText(QStringLiteral("Cloud settings changed. Detect the printer again."));
    });
    connect(&client, &IpcClient::disconnected, this, [this] {
        impl_->invalidate();
        impl_->error->setText(
            QStringLiteral("Collector disconnected. Reopen this window to retry."));
        impl_->updateButtons();
    });
    // Sets the starting state: a new printer begins with both buttons disabled, while an existing
    // one with a valid ID can be saved at once if the client is ready.
    d.updateButtons();
}

PrinterEditor::~PrinterEditor() {
    // Signals of the widgets going down must not reach the Impl any more.
    disconnect(&impl_->client, nullptr, this, nullptr);
    // Covers a dialog destroyed without finishing. The fields and labels this touches are still
    // there, as the base class deletes child widgets after this body.
    impl_->invalidate();
}

// Reached when the single-shot timer runs out. The explanation follows invalidate(), which would
// otherwise wipe it.
void PrinterEditor::validityTick() {
    impl_->invalidate();
    impl_->result->setText(QStringLiteral("Detection expired. Detect the printer again."));
}

}  // namespace orv

namespace orv {

// The id of the detection that a save would use now; empty before a detection succeeds and again
// after invalidate().
QString PrinterEditor::heldDetection() const { return impl_->detectionId; }

}  // namespace orv
