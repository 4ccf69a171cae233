/*
 * Builds the Reports page and runs usage reports and file exports as one flow at a time over
 * collector requests. start() asks for a job, whose state comes back by reply, poll or
 * notification and ends in applyJob(). That either fills the usage table or opens the target file
 * and starts the download, where download() and receiveChunk() alternate until the last chunk has
 * been checked and the file committed. The phase tells which step is under way, and working locks
 * the buttons. reset() ends any flow and changes resetCounter, by which call() knows a late reply.
 */
#include "settings-ui/reports_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTimeZone>
#include <QVBoxLayout>

#include "core/ipc_client.h"
#include "settings-ui/form_layout.h"
#include "settings-ui/reports_panel_impl.h"
#include "settings-ui/transfer_chunk.h"

namespace orv {
namespace {

constexpr int kPollMs = 500;
// The most rows accepted in one page; the "Next 50 rows" button names the same number.
constexpr int kUsagePageRows = 50;

QLabel* sectionTitle(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("sectionTitle"));
    return label;
}

QPushButton* button(const QString& text, const char* objectName, QWidget* parent) {
    auto* created = new QPushButton(text, parent);
    if (objectName != nullptr) created->setObjectName(QLatin1String(objectName));
    return created;
}

QDateEdit* dateEdit(const QDate& date, QWidget* parent) {
    auto* edit = new QDateEdit(date, parent);
    edit->setCalendarPopup(true);
    edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    edit->setFixedWidth(150);
    return edit;
}

// Counts are written in full with no exponent or decimals, so 1234567 stays "1234567". Null or a
// missing value gives an empty cell, the blank count that the status text speaks of.
QString cellText(const QJsonValue& value) {
    if (value.isDouble()) return QString::number(value.toDouble(), 'f', 0);
    return value.toString();
}

}  // namespace

// Only stores its arguments. The widget pointers stay null until build() has run, so build() must
// come before any method that touches a control.
ReportsPanel::Impl::Impl(ReportsPanel* owner, IpcClient& ipc) : panel(owner), client(ipc) {}

void ReportsPanel::Impl::build() {
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    layout->addWidget(sectionTitle(QStringLiteral("Usage by period"), panel));
    auto* form = new QFormLayout;
    configureFormLayout(form, 168);
    auto* range = new QHBoxLayout;
    range->setSpacing(12);
    const QDate today = QDate::currentDate();
    fromDate = dateEdit(today.addDays(-7), panel);
    toDate = dateEdit(today, panel);
    range->addWidget(fromDate);
    range->addWidget(new QLabel(QStringLiteral("to"), panel));
    range->addWidget(toDate);
    range->addStretch();
    form->addRow(QStringLiteral("Date range"), range);
    groupBy = new QComboBox(panel);
    // The item texts are also the values sent in the "group" filter, so changing or translating
    // them changes the request.
    groupBy->addItems({QStringLiteral("day"), QStringLiteral("month")});
    groupBy->setFixedWidth(150);
    form->addRow(QStringLiteral("Group by"), groupBy);
    timezone = new QLineEdit(QString::fromUtf8(QTimeZone::systemTimeZoneId()), panel);
    timezone->setMaxLength(100);
    // As wide as the date range above it.
    timezone->setMaximumWidth(336);
    form->addRow(QStringLiteral("Timezone"), timezone);
    layout->addLayout(form);

    auto* usageButtons = new QHBoxLayout;
    auto* loadUsage = button(QStringLiteral("Calculate usage"), "loadUsage", panel);
    auto* exportUsage = button(QStringLiteral("Export usage CSV"), "exportUsage", panel);
    nextRowsButton = button(QStringLiteral("Next 50 rows"), nullptr, panel);
    usageButtons->addWidget(loadUsage);
    usageButtons->addWidget(exportUsage);
    usageButtons->addStretch();
    usageButtons->addWidget(nextRowsButton);
    layout->addLayout(usageButtons);

    usageTable = new QTableWidget(0, 7, panel);
    usageTable->setObjectName(QStringLiteral("usageTable"));
    usageTable->setHorizontalHeaderLabels({QStringLiteral("Printer"), QStringLiteral("Period"),
                                           QStringLiteral("Unit"), QStringLiteral("Colour"),
                                           QStringLiteral("Mono"), QStringLiteral("Total"),
                                           QStringLiteral("Coverage notes")});
    usageTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    usageTable->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    usageTable->horizontalHeader()->setStretchLastSection(true);
    usageTable->setMinimumHeight(180);
    layout->addWidget(usageTable, 1);

    layout->addSpacing(8);
    layout->addWidget(sectionTitle(QStringLiteral("Export records"), panel));
    auto* exports = new QHBoxLayout;
    auto* exportFleet = button(QStringLiteral("Fleet CSV"), "exportFleet", panel);
    auto* exportCounters = button(QStringLiteral("Counter report CSV"), "exportCounters", panel);
    auto* exportHistory = button(QStringLiteral("Fault history CSV"), "exportHistory", panel);
    for (QPushButton* each : {exportFleet, exportCounters, exportHistory}) {
        exports->addWidget(each);
    }
    exports->addStretch();
    layout->addLayout(exports);

    layout->addSpacing(8);
    layout->addWidget(sectionTitle(QStringLiteral("Configuration backup"), panel));
    auto* backups = new QHBoxLayout;
    auto* saveBackup = button(QStringLiteral("Save configuration backup"), "saveBackup", panel);
    auto* chooseBackup = button(QStringLiteral("Choose backup to import"), "chooseBackup", panel);
    backups->addWidget(saveBackup);
    backups->addWidget(chooseBackup);
    backups->addStretch();
    layout->addLayout(backups);
    reviewBox = new QPlainTextEdit(panel);
    reviewBox->setReadOnly(true);
    reviewBox->setPlaceholderText(
        QStringLiteral("Choose a backup to review its printers before importing."));
    reviewBox->setMaximumHeight(90);
    layout->addWidget(reviewBox);
    nextNamesButton = button(QStringLiteral("Next backup names"), nullptr, panel);
    layout->addWidget(nextNamesButton, 0, Qt::AlignLeft);
    preferencesBox = new QCheckBox(
        QStringLiteral("Also restore polling interval and low toner threshold"), panel);
    layout->addWidget(preferencesBox);
    restoreButton = button(QStringLiteral("Import reviewed printers"), "restoreBackup", panel);
    layout->addWidget(restoreButton, 0, Qt::AlignLeft);
    auto* note = new QLabel(
        QStringLiteral("Configuration backups contain no credentials. Existing printers are kept; "
                       "imported printers need credentials entered separately. Startup and "
                       "background preferences are preserved."),
        panel);
    note->setWordWrap(true);
    layout->addWidget(note);

    auto* statusRow = new QHBoxLayout;
    status = new QLabel(panel);
    status->setObjectName(QStringLiteral("reportStatus"));
    // Messages from the collector and file names are shown here; as plain text, any markup in them
    // appears as characters.
    status->setTextFormat(Qt::PlainText);
    status->setWordWrap(true);
    cancelButton = button(QStringLiteral("Cancel"), nullptr, panel);
    statusRow->addWidget(status, 1);
    statusRow->addWidget(cancelButton);
    layout->addLayout(statusRow);

    // The buttons that begin a new flow, which updateControls() switches together. The paging,
    // import and cancel buttons have conditions of their own and are left out.
    actionButtons = {loadUsage,     exportUsage, exportFleet, exportCounters,
                     exportHistory, saveBackup,  chooseBackup};

    // The empty path marks a report to be shown in the table; applyJob() tells it from an export
    // by that alone.
    QObject::connect(loadUsage, &QPushButton::clicked, panel,
                     [this] { start(QStringLiteral("usage"), QString(), usageFilters()); });
    // The kind goes to the collector as it stands and also forms the proposed file name.
    const std::pair<QPushButton*, const char*> kinds[] = {{exportUsage, "usage-csv"},
                                                          {exportFleet, "fleet"},
                                                          {exportCounters, "report"},
                                                          {exportHistory, "history"},
                                                          {saveBackup, "backup"}};
    for (const auto& [source, kind] : kinds) {
        QObject::connect(source, &QPushButton::clicked, panel,
                         [this, kind = QString::fromLatin1(kind)] { chooseExport(kind); });
    }
    QObject::connect(nextRowsButton, &QPushButton::clicked, panel, [this] { nextUsagePage(); });
    QObject::connect(chooseBackup, &QPushButton::clicked, panel, [this] { chooseImport(); });
    QObject::connect(nextNamesButton, &QPushButton::clicked, panel, [this] { nextBackupNames(); });
    QObject::connect(restoreButton, &QPushButton::clicked, panel, [this] { restore(); });
    QObject::connect(cancelButton, &QPushButton::clicked, panel, [this] {
        // reset() does not touch the status text, so the message is set after it.
        reset();
        status->setText(QStringLiteral("Cancelled"));
    });
    // Named, so that a test can tell when the collector's job is under way.
    pollTimer.setParent(panel);
    // As a member, the timer is destroyed with Impl, before the panel's QWidget base deletes its
    // children, and it leaves the parent's list at that point.
    pollTimer.setObjectName(QStringLiteral("reportsPoll"));
    pollTimer.setInterval(kPollMs);
    QObject::connect(&pollTimer, &QTimer::timeout, panel, [this] { pollTick(); });
    // A notification can bring the job's state sooner than the next poll; both lead to applyJob().
    QObject::connect(&client, &IpcClient::notification, panel,
                     [this](const QString& event, const Json& params) {
                         if (event == QLatin1String("reports.changed")) jobChanged(params);
                     });
    QObject::connect(&client, &IpcClient::disconnected, panel, [this] { connectionLost(); });
    // The buttons depend on client.isReady(), so they are refreshed when the connection comes up.
    QObject::connect(&client, &IpcClient::ready, panel, [this] { updateControls(); });
    updateControls();
}

// Sends a request and passes a successful reply to the continuation; an error goes to fail()
// instead, so continuations need not handle one. The counter is copied at sending: if it was 4 and
// a cancel makes it 5, the reply is dropped unread.
void ReportsPanel::Impl::call(const QString& method, const QJsonObject& params,
                              std::function<void(const QJsonObject&)> continuation) {
    if (inFlight) return;
    inFlight = true;
    client.call(method, params,
                [this, guard = QPointer<ReportsPanel>(panel), counter = resetCounter,
                 continuation = std::move(continuation)](Result<QJsonObject> reply) {
                    // The guard must be tested first, since this object goes with the panel and
                    // its counter can't be read afterwards. A stale reply must also leave inFlight
                    // alone, as the flag may by now belong to a newer request.
                    if (!guard || counter != resetCounter) return;
                    // Cleared before the continuation runs, because continuations such as
                    // uploadNext() send the next request themselves, and call() would drop it.
                    inFlight = false;
                    if (!reply.ok()) {
                        fail(reply.error().message);
                        return;
                    }
                    continuation(reply.value());
                });
}

// Brings the panel back to idle from any point in a flow. The counter goes up first, so the reply
// to a request still out is ignored. The cancel requests need jobId and uploadId, which are
// therefore cleared after them. The preview, the save path and the status text are kept; callers
// that want those changed do it themselves.
void ReportsPanel::Impl::reset() {
    ++resetCounter;
    pollTimer.stop();
    working = false;
    inFlight = false;
    phase.clear();
    usageCursor.clear();
    // An export that was not committed is given up here.
    if (saveFile) saveFile->cancel();
    saveFile.reset();
    sourceFile.reset();
    // The cancels go straight to the client, because call() would tie up inFlight. Their reply
    // handler captures nothing, so it can run after the panel is gone, as when the destructor
    // calls reset().
    const auto ignore = [](Result<QJsonObject>) {};
    // A finished job keeps its id, which paging needs, so this also releases the previous job when
    // the next flow starts.
    if (!jobId.isEmpty() && client.isReady()) {
        client.call(QStringLiteral("reports.cancel"), {{"jobId", jobId}}, ignore);
    }
    if (!uploadId.isEmpty() && client.isReady()) {
        client.call(QStringLiteral("backup.cancel"), {}, ignore);
    }
    jobId.clear();
    uploadId.clear();
    updateControls();
}

// The message is set last so that it stands beside controls that are already idle.
void ReportsPanel::Impl::fail(const QString& message) {
    reset();
    status->setText(message);
}

void ReportsPanel::Impl::connectionLost() {
    reset();
    status->setText(QStringLiteral("Collector disconnected"));
    updateControls();
}

// The kind "fleet" proposes "harborlamp-fleet.csv", while "backup" gets the .json ending. Only the
// usage export carries the date, grouping and timezone filters; the others send an empty object.
void ReportsPanel::Impl::chooseExport(const QString& kind) {
    const bool backup = kind == QLatin1String("backup");
    const QString proposed = QStringLiteral("harborlamp-") + kind +
                             (backup ? QStringLiteral(".json") : QStringLiteral(".csv"));
    const QString path = QFileDialog::getSaveFileName(
        panel, QStringLiteral("Save Harborlamp export"), proposed,
        backup ? QStringLiteral("Configuration backup (*.json)") : QStringLiteral("CSV (*.csv)"));
    // A cancelled dialog changes nothing, so a usage table on show can still be paged.
    if (path.isEmpty()) return;
    start(kind, path, kind == QLatin1String("usage-csv") ? usageFilters() : QJsonObject());
}

QJsonObject ReportsPanel::Impl::usageFilters() const {
    return {{"from", fromDate->date().toString(QStringLiteral("yyyy-MM-dd"))},
            {"to", toDate->date().toString(QStringLiteral("yyyy-MM-dd"))},
            {"group", groupBy->currentText()},
            {"timezone", timezone->text()}};
}

void ReportsPanel::Impl::start(const QString& kind, const QString& path,
                               const QJsonObject& filters) {
    if (working) return;
    // Must come before the fields below are set, since it clears working and phase. It also
    // releases the job of the previous report.
    reset();
    working = true;
    savePath = path;
    phase = QStringLiteral("waiting");
    // Bytes left from an earlier or broken transfer would otherwise count towards this file's
    // digest.
    hash.reset();
    bytesDone = 0;
    updateControls();
    status->setText(QStringLiteral("Preparing report…"));
    const bool backup = kind == QLatin1String("backup");
    // A backup is requested by its own method, but its reply has the same job form, so polling and
    // download are shared from here on.
    call(backup ? QStringLiteral("backup.download") : QStringLiteral("reports.start"),
         {{"kind", kind}, {"filters", filters}}, [this](const QJsonObject& reply) {
             jobId = reply.value(u"jobId").toString();
             if (jobId.isEmpty()) {
                 fail(QStringLiteral("Invalid report response"));
                 return;
             }
             applyJob(reply);
             // The first reply can already be "ready" or "failed", and applyJob() has then left
             // the waiting phase, so there is nothing to poll for.
             if (phase == QLatin1String("waiting")) pollTimer.start();
         });
}

void ReportsPanel::Impl::pollTick() {
    // A tick during an open request is skipped, and the timer simply tries again half a second
    // later.
    if (inFlight || jobId.isEmpty() || phase != QLatin1String("waiting")) return;
    call(QStringLiteral("reports.state"), {{"jobId", jobId}},
         [this](const QJsonObject& reply) { applyJob(reply); });
}

// Takes news of this panel's own job only, and only while waiting. It is passed over while a
// request is out, because applyJob() could start the download and call() would drop that request.
// The next poll asks for the state again.
void ReportsPanel::Impl::jobChanged(const QJsonObject& job) {
    if (jobId.isEmpty() || job.value(u"jobId").toString() != jobId ||
        phase != QLatin1String("waiting") || inFlight) {
        return;
    }
    applyJob(job);
}

// Acts on the final states "failed", "cancelled" and "ready". Any other state leaves the phase at
// "waiting", so polling goes on.
void ReportsPanel::Impl::applyJob(const QJsonObject& job) {
    const QString state = job.value(u"status").toString();
    const QJsonObject result = job.value(u"result").toObject();
    if (state == QLatin1String("failed") || state == QLatin1String("cancelled")) {
        const QJsonValue message = result.value(u"message");
        fail(message.isString() ? message.toString() : QStringLiteral("Report cancelled"));
        return;
    }
    if (state != QLatin1String("ready")) return;
    pollTimer.stop();
    if (savePath.isEmpty()) {
        // On false, showUsagePage() has already run fail(), and setting the phase here would hide
        // that.
        if (!showUsagePage(result)) return;
        working = false;
        // The job id is kept in this phase, since further pages are read from the same job.
        phase = QStringLiteral("viewing");
        status->setText(
            QStringLiteral("Usage calculated. Blank counts have insufficient "
                           "comparable readings; see coverage notes."));
        updateControls();
        return;
    }
    // A missing or non-integer size becomes -1 and is refused below, while 0 is a valid size for
    // an empty export.
    bytesExpected = result.value(u"bytes").toInteger(-1);
    expectedDigest = result.value(u"sha256").toString();
    // Lower case only, because toHex() writes lower case and the digests are compared as text at
    // the end.
    static const QRegularExpression digestForm(QStringLiteral("^[a-f0-9]{64}$"));
    if (bytesExpected < 0 || !digestForm.match(expectedDigest).hasMatch()) {
        fail(QStringLiteral("Invalid export metadata"));
        return;
    }
    // Opened before the first chunk is requested, so a path that can't be written fails before
    // anything is transferred.
    saveFile = std::make_unique<AtomicFile>(savePath);
    if (!saveFile->open()) {
        fail(QStringLiteral("Cannot write the selected file"));
        return;
    }
    // Leaving "waiting" keeps later polls and notifications from applying the same job a second
    // time.
    phase = QStringLiteral("download");
    download();
}

// Asks for the part that starts at bytesDone. receiveChunk() has advanced it by then, so each
// request continues where the last chunk ended.
void ReportsPanel::Impl::download() {
    call(QStringLiteral("reports.read"),
         {{"jobId", jobId}, {"offset", bytesDone}, {"limit", kTransferChunkBytes}},
         [this](const QJsonObject& reply) { receiveChunk(reply); });
}

void ReportsPanel::Impl::receiveChunk(const QJsonObject& chunk) {
    // The shared decoder holds the data to its canonical form, its size and `nextOffset`.
    const std::optional<QByteArray> data = decodeTransferChunk(chunk, bytesDone);
    const bool eof = chunk.value(u"eof").toBool(false);
    // The chunk must start where the last one ended, repeat the announced total and stay within
    // it: with 600 of 1000 bytes done, 400 more are accepted and 401 are not. An empty chunk is
    // allowed only at the end, since otherwise the same offset would be requested forever.
    if (!data || chunk.value(u"offset").toInteger(-1) != bytesDone ||
        chunk.value(u"total").toInteger(-1) != bytesExpected ||
        bytesDone + data->size() > bytesExpected || (!eof && data->isEmpty())) {
        fail(QStringLiteral("Invalid export transfer"));
        return;
    }
    if (!saveFile || !saveFile->write(*data)) {
        fail(QStringLiteral("Export write failed"));
        return;
    }
    // The digest and the count take in only bytes that were written, in file order.
    hash.addData(*data);
    bytesDone += data->size();
    status->setText(QStringLiteral("Downloading %1 of %2 bytes").arg(bytesDone).arg(bytesExpected));
    if (!eof) {
        download();
        return;
    }
    // The collector can signal the end too early, so the count is checked as well as the digest.
    if (bytesDone != bytesExpected ||
        QString::fromLatin1(hash.result().toHex()) != expectedDigest) {
        fail(QStringLiteral("Export checksum failed; the existing file was preserved"));
        return;
    }
    // This puts the export in place of the chosen file, so it has to come after both checks. If it
    // fails, fail() still finds saveFile and cancels it.
    if (!saveFile->commit()) {
        fail(QStringLiteral("Export could not be completed"));
        return;
    }
    // Let go here so that a later reset() does not call cancel() on a committed file.
    saveFile.reset();
    working = false;
    phase = QStringLiteral("done");
    status->setText(QStringLiteral("Saved ") + QFileInfo(savePath).fileName());
    updateControls();
}

// Replaces the table's contents with one page and notes the cursor for the next. The size is
// checked first, so a refused page leaves the old rows in place.
bool ReportsPanel::Impl::showUsagePage(const QJsonObject& page) {
    const QJsonArray rows = page.value(u"rows").toArray();
    if (rows.size() > kUsagePageRows) {
        fail(QStringLiteral("Usage page exceeds limit"));
        return false;
    }
    usageTable->setRowCount(int(rows.size()));
    // In the order of the first six headers set in build(); the seventh column is filled from the
    // notes below. A change to one list needs the same change to the other.
    static const char* const kColumns[] = {"name", "period", "unit", "color", "mono", "total"};
    for (int row = 0; row < int(rows.size()); ++row) {
        const QJsonObject each = rows.at(row).toObject();
        for (int column = 0; column < int(std::size(kColumns)); ++column) {
            usageTable->setItem(
                row, column,
                new QTableWidgetItem(cellText(each.value(QLatin1String(kColumns[column])))));
        }
        QStringList notes;
        for (const QJsonValue& note : each.value(u"notes").toArray()) notes.append(note.toString());
        usageTable->setItem(row, 6, new QTableWidgetItem(notes.join(QStringLiteral("; "))));
    }
    // Empty when the reply names no further page, which disables the next-rows button.
    usageCursor = page.value(u"nextCursor").toString();
    updateControls();
    return true;
}

void ReportsPanel::Impl::nextUsagePage() {
    // Also while a names page is out: a dropped request would leave the panel working.
    if (working || inFlight || jobId.isEmpty() || usageCursor.isEmpty()) return;
    working = true;
    updateControls();
    call(QStringLiteral("reports.page"), {{"jobId", jobId}, {"cursor", usageCursor}},
         [this](const QJsonObject& reply) {
             // A refused page has been through fail(), which has already cleared working and
             // dropped the job.
             if (!showUsagePage(reply)) return;
             working = false;
             updateControls();
         });
}

// Derives each button's state from the connection, the generation, working, usageCursor and
// previewId. Nothing watches those fields, so code that changes one has to call this afterwards.
// The cancel button follows working alone and stays off while a names page is fetched.
void ReportsPanel::Impl::updateControls() {
    const bool connected = client.isReady() && generation >= 0;
    for (QPushButton* each : actionButtons) each->setEnabled(connected && !working);
    cancelButton->setEnabled(working);
    nextRowsButton->setEnabled(connected && !working && !usageCursor.isEmpty());
    const bool reviewing = connected && !working && !previewId.isEmpty();
    restoreButton->setEnabled(reviewing);
    nextNamesButton->setEnabled(reviewing);
    preferencesBox->setEnabled(reviewing);
}

// A new generation ends a review or an upload, as both were begun under the old one. Usage reports
// and exports carry on. The same value again, say 3 after 3, only refreshes the controls.
void ReportsPanel::Impl::setGeneration(qint64 value) {
    if (value != generation) {
        previewId.clear();
        reviewBox->clear();
        // The phase stays "upload" until the preview has arrived, so a preview request still out
        // is dropped here too.
        if (phase == QLatin1String("upload")) {
            reset();
            status->setText(QStringLiteral("Cloud connection changed; choose the backup again"));
        }
    }
    generation = value;
    updateControls();
}

ReportsPanel::ReportsPanel(IpcClient& client, QWidget* parent)
    : QWidget(parent), impl_(std::make_unique<Impl>(this, client)) {
    impl_->build();
}

// Runs while Impl and the widgets still exist, as reset() updates the buttons; the QWidget base
// deletes those later. The destructor is defined here because unique_ptr needs the complete Impl
// type to delete it.
ReportsPanel::~ReportsPanel() { impl_->reset(); }

void ReportsPanel::setGeneration(qint64 generation) { impl_->setGeneration(generation); }

void ReportsPanel::pollTick() { impl_->pollTick(); }

}  // namespace orv
