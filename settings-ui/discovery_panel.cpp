/*
 * Runs a printer scan through the collector and shows its progress in a table. start() sends the
 * request, a repeating timer then drives poll(), and both hand their replies to applyState(),
 * which fills the table and ends the polling once the collector reports that it is no longer
 * running. stop() is the common way out for the button, a lost connection, a failed poll and the
 * destructor. The replies are asynchronous, so each one is matched against a serial number before
 * it may change anything.
 */
#include "settings-ui/discovery_panel.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "core/ipc_client.h"
#include "settings-ui/discovery_range.h"
#include "settings-ui/form_layout.h"
#include "settings-ui/printer_editor.h"

namespace orv {
namespace {

constexpr int kPollMs = 1000;
// The most printers one reply may list. A longer list ends the scan and never reaches the table.
constexpr int kMaxPrinters = 256;

}  // namespace

class DiscoveryPanel::Impl {
public:
    Impl(DiscoveryPanel* panel, IpcClient& ipc) : owner(panel), client(ipc) {}

    void updateButtons();
    void start();
    void poll();
    void applyState(const QJsonObject& state);
    void stop();
    void add();

    DiscoveryPanel* owner;
    IpcClient& client;
    // Sent with discovery.start and passed to the printer editor. While it is negative the buttons
    // stay disabled.
    qint64 generation = -1;
    // Raised by start() and stop(). A reply that carries an older number belongs to a scan that
    // was replaced or stopped and is dropped.
    quint64 serial = 0;
    bool running = false;
    // True while a start or poll request awaits its reply, which keeps a second one from being
    // sent.
    bool busy = false;
    // The range that showEvent() last filled in, kept to tell it from text that someone typed.
    QString suggestion;
    QTimer pollTimer;
    QLineEdit* network = nullptr;
    QPushButton* startButton = nullptr;
    QPushButton* stopButton = nullptr;
    QPushButton* addButton = nullptr;
    QLabel* status = nullptr;
    QTableWidget* table = nullptr;
};

// Stop needs no check of busy, so a scan can be stopped while its start request is still
// unanswered. Adding waits for the end of the scan, because each poll rewrites the rows.
void DiscoveryPanel::Impl::updateButtons() {
    const bool available = generation >= 0 && client.isReady();
    startButton->setEnabled(available && !running && !busy);
    stopButton->setEnabled(available && running);
    addButton->setEnabled(available && !running && table->currentRow() >= 0);
}

void DiscoveryPanel::Impl::start() {
    if (running || busy) return;
    // Set before the reply so that the buttons change at once. A failed start takes it back.
    running = true;
    busy = true;
    const quint64 sent = ++serial;
    client.call(QStringLiteral("discovery.start"),
                {{"generation", generation}, {"cidr", network->text()}},
                [this, guard = QPointer<DiscoveryPanel>(owner), sent](Result<QJsonObject> reply) {
                    // The guard is tested first: once the panel is gone, the serial is gone with
                    // it and must not be read.
                    if (!guard || sent != serial) return;
                    busy = false;
                    if (!reply.ok()) {
                        running = false;
                        status->setText(reply.error().message);
                        updateButtons();
                        return;
                    }
                    applyState(reply.value());
                    // A scan that is already finished in the first reply needs no polling, so the
                    // timer starts only if applyState() left running set.
                    if (running) pollTimer.start(kPollMs);
                });
    updateButtons();
}

// A tick that finds the previous request unanswered does nothing, so a slow collector gets one
// poll at a time and not a queue of them.
void DiscoveryPanel::Impl::poll() {
    if (!running || busy) return;
    busy = true;
    // The serial is copied, not raised: polls belong to the scan that start() numbered, and a
    // stop() in between makes their replies stale.
    const quint64 sent = serial;
    client.call(QStringLiteral("discovery.state"), {},
                [this, guard = QPointer<DiscoveryPanel>(owner), sent](Result<QJsonObject> reply) {
                    if (!guard || sent != serial) return;
                    busy = false;
                    if (!reply.ok()) {
                        // The message is set after stop() so that the reason for the end is what
                        // stays on display.
                        stop();
                        status->setText(reply.error().message);
                        return;
                    }
                    applyState(reply.value());
                });
}

void DiscoveryPanel::Impl::applyState(const QJsonObject& state) {
    // Taken from the reply before the limit check, so the stop() below sends a cancel only if the
    // collector is still scanning.
    running = state.value(u"running").toBool(false);
    const QJsonArray printers = state.value(u"printers").toArray();
    if (printers.size() > kMaxPrinters) {
        stop();
        status->setText(QStringLiteral("Discovery response exceeds limit"));
        return;
    }
    table->setRowCount(int(printers.size()));
    for (int row = 0; row < printers.size(); ++row) {
        const QJsonObject printer = printers.at(row).toObject();
        // The table owns its items and deletes the one it held in this cell, so rewriting rows on
        // each poll leaks nothing.
        table->setItem(row, 0, new QTableWidgetItem(printer.value(u"host").toString()));
        table->setItem(row, 1, new QTableWidgetItem(printer.value(u"model").toString()));
    }
    // While scanning, the last placeholder is empty. A finished scan reads, for example, "254 of
    // 254 addresses checked · 3 printers found · finished".
    status->setText(QStringLiteral("%1 of %2 addresses checked · %3 printers found%4")
                        .arg(state.value(u"checked").toInteger(0))
                        .arg(state.value(u"total").toInteger(0))
                        .arg(printers.size())
                        .arg(running ? QString() : QStringLiteral(" · finished")));
    if (!running) pollTimer.stop();
    updateButtons();
}

void DiscoveryPanel::Impl::stop() {
    // Raised first, so a reply still on its way can no longer set running again or restart the
    // timer.
    ++serial;
    pollTimer.stop();
    busy = false;
    if (running && client.isReady()) {
        // The handler captures nothing, so it may run after the panel has been destroyed.
        client.call(QStringLiteral("discovery.cancel"), {}, [](const Result<QJsonObject>&) {});
    }
    running = false;
    updateButtons();
}

void DiscoveryPanel::Impl::add() {
    const int row = table->currentRow();
    if (row < 0) return;
    const auto text = [this, row](int column) {
        const QTableWidgetItem* item = table->item(row, column);
        return item != nullptr ? item->text() : QString();
    };
    // Column 1, the model, becomes the proposed name and column 0 the host. The panel is the
    // editor's parent, and closing the editor deletes it.
    auto* editor =
        new PrinterEditor(client, generation, {{"name", text(1)}, {"host", text(0)}}, owner);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->setWindowTitle(QStringLiteral("Add discovered printer"));
    QObject::connect(editor, &PrinterEditor::saved, owner, [this] { emit owner->printerAdded(); });
    editor->open();
}

DiscoveryPanel::DiscoveryPanel(IpcClient& client, QWidget* parent)
    : QWidget(parent), impl_(std::make_unique<Impl>(this, client)) {
    Impl& d = *impl_;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    auto* intro = new QLabel(QStringLiteral("Find printers on a private IPv4 network (/24 to /32). "
                                            "Scanning stops when this window closes."),
                             this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* form = new QFormLayout;
    d.network = new QLineEdit(this);
    d.network->setObjectName(QStringLiteral("discoveryCidr"));
    d.network->setPlaceholderText(QStringLiteral("192.168.40.0/24"));
    d.network->setMaxLength(50);
    form->addRow(QStringLiteral("Network"), d.network);
    configureFormLayout(form, 168);
    layout->addLayout(form);
    auto* buttons = new QHBoxLayout;
    d.startButton = new QPushButton(QStringLiteral("Find printers"), this);
    d.startButton->setObjectName(QStringLiteral("startDiscovery"));
    d.stopButton = new QPushButton(QStringLiteral("Stop discovery"), this);
    buttons->addWidget(d.startButton);
    buttons->addWidget(d.stopButton);
    buttons->addStretch();
    layout->addLayout(buttons);
    d.status = new QLabel(this);
    d.status->setTextFormat(Qt::PlainText);
    d.status->setWordWrap(true);
    layout->addWidget(d.status);
    d.table = new QTableWidget(0, 2, this);
    d.table->setHorizontalHeaderLabels({QStringLiteral("Address"), QStringLiteral("Model")});
    d.table->setSelectionMode(QAbstractItemView::SingleSelection);
    d.table->setSelectionBehavior(QAbstractItemView::SelectRows);
    d.table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    d.table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    layout->addWidget(d.table, 1);
    d.addButton = new QPushButton(QStringLiteral("Add selected printer…"), this);
    layout->addWidget(d.addButton, 0, Qt::AlignLeft);

    connect(d.startButton, &QPushButton::clicked, this, [this] { impl_->start(); });
    connect(d.stopButton, &QPushButton::clicked, this, [this] {
        impl_->stop();
        impl_->status->setText(QStringLiteral("Discovery stopped"));
    });
    // The Add button depends on the current row, so it is worked out again when either the
    // selection or the current cell changes.
    connect(d.table, &QTableWidget::itemSelectionChanged, this, [this] { impl_->updateButtons(); });
    connect(d.table, &QTableWidget::currentCellChanged, this, [this] { impl_->updateButtons(); });
    connect(d.addButton, &QPushButton::clicked, this, [this] { impl_->add(); });
    connect(&d.pollTimer, &QTimer::timeout, this, &DiscoveryPanel::pollTick);
    connect(&client, &IpcClient::disconnected, this, [this] {
        impl_->stop();
        impl_->status->setText(QStringLiteral("Collector disconnected"));
    });
    d.updateButtons();
}

DiscoveryPanel::~DiscoveryPanel() {
    // Cut before the members go, so a late disconnected signal cannot reach the handler above. The
    // stop() that follows cancels a scan still running, which needs the client to be alive here.
    disconnect(&impl_->client, nullptr, this, nullptr);
    impl_->stop();
}

void DiscoveryPanel::setGeneration(qint64 generation) {
    impl_->generation = generation;
    impl_->updateButtons();
}

void DiscoveryPanel::pollTick() { impl_->poll(); }

void DiscoveryPanel::showEvent(QShowEvent* event) {
    // Both are empty on the first show, so the field gets a suggestion. On later shows it is
    // renewed, perhaps for another network, unless the text was edited or no longer equals the
    // last suggestion.
    if (!impl_->network->isModified() && impl_->network->text() == impl_->suggestion) {
        impl_->suggestion = defaultDiscoveryRange();
        impl_->network->setText(impl_->suggestion);
    }
    QWidget::showEvent(event);
}

}  // namespace orv
