// The fleet page of the main window: the printer table, its inspector and the pager.
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/ipc_client.h"
#include "settings-ui/fleet_delegate.h"
#include "settings-ui/main_window_impl.h"
#include "settings-ui/printer_editor.h"
#include "settings-ui/printer_overview.h"
#include "settings-ui/printer_status.h"
#include "settings-ui/reading_value.h"

namespace orv {
namespace {

// Sent as the request limit and also compared with the number of rows returned, which is how
// loadHistory tells a full page from the last one.
constexpr int kHistoryPage = 50;

QPushButton* toolButton(const char* text, const char* objectName, QWidget* parent) {
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    if (objectName != nullptr) button->setObjectName(QLatin1String(objectName));
    return button;
}

// The separator is present even when the section is empty, so a missing reading still gives a
// non-empty text.
QString observedText(const QJsonObject& section) {
    return section.value(u"availability").toString() + QStringLiteral(" · ") +
           formatTimestamp(section.value(u"observedAt").toString(), QString());
}

// The row has no parent yet. The caller must add it to the tree or to a group, which then owns it.
QTreeWidgetItem* readingRow(const QStringList& columns) { return new QTreeWidgetItem(columns); }

// Anything but a non-empty object counts as no reading. A counter without a unit keeps its number,
// followed by a space.
QString counterValueText(const QJsonValue& value) {
    const QJsonObject counter = value.toObject();
    if (!value.isObject() || counter.isEmpty()) return QStringLiteral("Unavailable");
    return formatReadingValue(counter.value(u"value")) + ' ' + counter.value(u"unit").toString();
}

}  // namespace

// Creates the widgets that the methods below reach through member pointers, so it has to run
// before any of them. The returned page has no parent, and the caller must place it. The
// connections use the window as their context, so they end with it.
QWidget* MainWindow::Impl::buildFleetPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    auto* toolbar = new QHBoxLayout;
    addButton = toolButton("Add printer", "addPrinter", page);
    addButton->setProperty("primary", true);
    editButton = toolButton("Edit", "editPrinter", page);
    removeButton = toolButton("Remove", "removePrinter", page);
    refreshSelectedButton = toolButton("Refresh selected", "refreshPrinter", page);
    refreshAllButton = toolButton("Refresh all", "refreshAll", page);
    toolbar->addWidget(addButton);
    toolbar->addWidget(editButton);
    toolbar->addWidget(removeButton);
    toolbar->addStretch();
    toolbar->addWidget(refreshSelectedButton);
    toolbar->addWidget(refreshAllButton);
    layout->addLayout(toolbar);

    auto* split = new QSplitter(Qt::Vertical, page);
    split->setObjectName(QStringLiteral("fleetSplit"));
    // Keeps either pane from being dragged down to nothing.
    split->setChildrenCollapsible(false);
    split->setHandleWidth(12);
    fleetTable = new QTableView(split);
    fleetTable->setObjectName(QStringLiteral("printerTable"));
    fleetTable->setModel(&model);
    fleetTable->setSelectionMode(QAbstractItemView::SingleSelection);
    fleetTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    fleetTable->setAlternatingRowColors(false);
    fleetTable->setShowGrid(false);
    fleetTable->setWordWrap(false);
    fleetTable->setSortingEnabled(false);
    fleetTable->verticalHeader()->hide();
    // FleetDelegate insets its content by 7 px at top and bottom, which leaves 52 px of a 66 px
    // row for the name line and the host line. A much lower row would make the two overlap.
    fleetTable->verticalHeader()->setDefaultSectionSize(66);
    // setItemDelegate doesn't take ownership; the parent passed here is what frees the delegate
    // along with the table.
    fleetTable->setItemDelegate(new FleetDelegate(fleetTable));
    for (int column : {PrinterModel::AddressColumn, PrinterModel::TotalColumn,
                       PrinterModel::CredentialsColumn}) {
        fleetTable->setColumnHidden(column, true);
    }
    // These are the columns FleetDelegate paints itself. They share the spare width, and it elides
    // or divides its content to suit.
    for (int column :
         {PrinterModel::NameColumn, PrinterModel::StatusColumn, PrinterModel::SuppliesColumn}) {
        fleetTable->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Stretch);
    }
    fleetTable->setMinimumHeight(135);

    auto* inspector = new QTabWidget(split);
    inspector->setObjectName(QStringLiteral("printerInspector"));
    inspector->setDocumentMode(true);
    auto* overviewScroll = new QScrollArea;
    overviewScroll->setFrameShape(QFrame::NoFrame);
    overviewScroll->setWidgetResizable(true);
    overview = new PrinterOverview;
    overviewScroll->setWidget(overview);
    inspector->addTab(overviewScroll, QStringLiteral("Overview"));

    auto* readings = new QWidget;
    auto* readingsLayout = new QVBoxLayout(readings);
    readingsLayout->setContentsMargins(16, 16, 16, 16);
    readingsLayout->setSpacing(12);
    readingsNote = new QLabel(QStringLiteral("Select a printer to view its latest readings."));
    readingsNote->setTextFormat(Qt::PlainText);
    readingsNote->setWordWrap(true);
    readingsTree = new QTreeWidget;
    readingsTree->setObjectName(QStringLiteral("printerDetails"));
    readingsTree->setHeaderLabels({QStringLiteral("Reading"), QStringLiteral("Value"),
                                   QStringLiteral("Availability / observed")});
    for (int column = 0; column < 3; ++column) {
        readingsTree->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    // Overrides the resize-to-contents mode just given to the last column, so that it fills the
    // remaining width.
    readingsTree->header()->setStretchLastSection(true);
    readingsLayout->addWidget(readingsNote);
    readingsLayout->addWidget(readingsTree);
    inspector->addTab(readings, QStringLiteral("All readings"));

    auto* history = new QWidget;
    auto* historyLayout = new QVBoxLayout(history);
    historyLayout->setContentsMargins(16, 16, 16, 16);
    historyLayout->setSpacing(12);
    historyTable = new QTableWidget(0, 4);
    historyTable->setHorizontalHeaderLabels({QStringLiteral("Fault"), QStringLiteral("Severity"),
                                             QStringLiteral("First seen"),
                                             QStringLiteral("Resolved")});
    historyTable->verticalHeader()->hide();
    historyTable->setShowGrid(false);
    historyTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    historyTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    olderEventsButton = toolButton("Older events", nullptr, history);
    historyLayout->addWidget(historyTable);
    historyLayout->addWidget(olderEventsButton, 0, Qt::AlignLeft);
    inspector->addTab(history, QStringLiteral("Fault history"));

    // The order fixes the splitter indexes used below: the table is 0 and the inspector is 1.
    // Extra height is shared between them 2 to 3.
    split->addWidget(fleetTable);
    split->addWidget(inspector);
    split->setStretchFactor(0, 2);
    split->setStretchFactor(1, 3);
    split->setSizes({230, 330});
    layout->addWidget(split, 1);

    auto* pager = new QHBoxLayout;
    previousPageButton = toolButton("Previous page", nullptr, page);
    pageCountLabel = new QLabel(page);
    pageCountLabel->setTextFormat(Qt::PlainText);
    nextPageButton = toolButton("Next page", nullptr, page);
    pager->addWidget(previousPageButton);
    pager->addWidget(pageCountLabel);
    pager->addStretch();
    pager->addWidget(nextPageButton);
    layout->addLayout(pager);

    // setModel gives the table a new selection model, so this connection must come after it and
    // would have to be made again if the model were replaced.
    QObject::connect(fleetTable->selectionModel(), &QItemSelectionModel::currentRowChanged, window,
                     [this](const QModelIndex& current) { selectPrinter(current); });
    // From here until restoreSelection runs, selectPrinter ignores changes of the current row.
    // That keeps selectedId intact, so the same printer can be found again in the new rows.
    QObject::connect(&model, &QAbstractItemModel::modelAboutToBeReset, window,
                     [this] { resetting = true; });
    QObject::connect(&model, &PrinterModel::loaded, window, [this] { restoreSelection(); });
    QObject::connect(&model, &PrinterModel::error, window,
                     [this](const QString& message) { showStatus(message); });
    QObject::connect(refreshSelectedButton, &QPushButton::clicked, window,
                     [this] { poll(selectedId); });
    QObject::connect(refreshAllButton, &QPushButton::clicked, window, [this] { poll(QString()); });
    QObject::connect(removeButton, &QPushButton::clicked, window, [this] { removePrinter(); });
    QObject::connect(addButton, &QPushButton::clicked, window, [this] { openEditor({}); });
    // An empty config is what the Add button passes, so opening the editor with one here would
    // give a form for a new printer. The config is empty until the printers.get reply has arrived.
    QObject::connect(editButton, &QPushButton::clicked, window, [this] {
        if (!selectedConfig.isEmpty()) openEditor(selectedConfig);
    });
    // A double-click doesn't pass through the Edit button, so it makes its own checks, including
    // one for a non-negative generation, which openEditor hands to the editor.
    QObject::connect(fleetTable, &QAbstractItemView::doubleClicked, window, [this] {
        if (generation >= 0 && !selectedConfig.isEmpty()) openEditor(selectedConfig);
    });
    // The cursor comes from the last history reply, and the page it fetches replaces the rows on
    // show.
    QObject::connect(olderEventsButton, &QPushButton::clicked, window,
                     [this] { loadHistory(historyCursor); });
    // Turning the page drops the selection first, so that restoreSelection doesn't look for the
    // old printer among the new rows and empties the inspector instead.
    QObject::connect(previousPageButton, &QPushButton::clicked, window, [this] {
        selectedId.clear();
        model.previousPage();
        updateActions();
    });
    // Asking the model to fetch more at the root index is how the next page is requested.
    QObject::connect(nextPageButton, &QPushButton::clicked, window, [this] {
        selectedId.clear();
        model.fetchMore(QModelIndex());
        updateActions();
    });
    return page;
}

// Reads the same property of the same table as FleetDelegate and falls back to the same 20, so the
// overview and the table bars use one limit. A change to either default must be made in both.
int MainWindow::Impl::lowTonerPercent() const {
    bool ok = false;
    const int value = fleetTable->property("lowTonerPercent").toInt(&ok);
    return ok ? value : 20;
}

// Runs when the current row changes and starts both loads for the inspector. An invalid index is
// looked up as row -1, and an id that is missing or not a string leaves selectedId empty, which
// both loaders take as "nothing to request".
void MainWindow::Impl::selectPrinter(const QModelIndex& current) {
    if (resetting) return;
    const QJsonValue id = model.printerAt(current.isValid() ? current.row() : -1).value(u"id");
    // Must be set before the loaders run, as they read the id from here and not from an argument.
    selectedId = id.isString() ? id.toString() : QString();
    historyCursor = 0;
    loadDetails();
    loadHistory(0);
    updateActions();
}

// Runs after the model has loaded and either selects the remembered printer again or empties the
// inspector.
void MainWindow::Impl::restoreSelection() {
    // Has to come before selectRow, because the row change calls selectPrinter, which returns at
    // once while the flag is set.
    resetting = false;
    int found = -1;
    // With no remembered id the loop doesn't start, and the empty branch below is taken.
    for (int row = 0; row < model.rowCount() && !selectedId.isEmpty(); ++row) {
        if (model.printerAt(row).value(u"id") == QJsonValue(selectedId)) {
            found = row;
            break;
        }
    }
    if (found >= 0) {
        // The reset left no current row, so this selects anew and reloads the inspector.
        fleetTable->selectRow(found);
    } else {
        // Reached when nothing was selected or the printer isn't among the loaded rows, for
        // instance after a removal or a page turn. Each part of the inspector is emptied by hand,
        // since no selectPrinter call follows.
        selectedId.clear();
        selectedConfig = {};
        readingsTree->clear();
        selectedPrinter = {};
        overview->setPrinter({}, lowTonerPercent());
        historyTable->setRowCount(0);
        readingsNote->setText(
            model.rowCount() > 0
                ? QStringLiteral("Select a printer to view its latest readings.")
                : QStringLiteral(
                      "No printers yet. Add a printer or use Discovery to get started."));
    }
    pageCountLabel->setText(QStringLiteral("%1 printers on this page").arg(model.rowCount()));
    updateActions();
}

// Fetches the selected printer and fills the overview and readings tabs. Each call takes a new
// number, and a reply carrying an older one is dropped: if printer A is request 1 and B is request
// 2, a late answer for A can't overwrite B.
void MainWindow::Impl::loadDetails() {
    // Counted before the check for an empty id, so that clearing the selection through this method
    // also discards a reply still on its way.
    const quint64 serial = ++detailsCounter;
    // Emptied at once, so the editor can't be opened with the previous printer's config while the
    // request is out. If the request fails, it stays empty.
    selectedConfig = {};
    updateActions();
    if (selectedId.isEmpty()) return;
    client.call(
        QStringLiteral("printers.get"), {{"id", selectedId}},
        [this, guard = QPointer<MainWindow>(window), serial](Result<QJsonObject> reply) {
            // The window must be tested first, because the counter is read through this, which the
            // callback may outlive. The same order applies in the other callbacks below.
            if (!guard || serial != detailsCounter) return;
            if (!reply.ok()) {
                showStatus(reply.error().message);
                return;
            }
            const QJsonObject result = reply.value();
            selectedConfig = result.value(u"config").toObject();
            selectedPrinter = result;
            overview->setPrinter(result, lowTonerPercent());
            // fillReadings only appends, so the old rows have to go first.
            readingsTree->clear();
            const QString mode = result.value(u"credentialMode").toString();
            // Two modes have a text of their own; any other value, including a missing one, gets
            // the last text.
            readingsNote->setText(
                mode == QLatin1String("session")
                    ? QStringLiteral("Credentials are available only for this collector "
                                     "session. Re-enter them after restart.")
                : mode == QLatin1String("unavailable")
                    ? QStringLiteral("Credentials are unavailable. Edit the printer to enter them.")
                    : QStringLiteral("Credentials are protected by your operating system."));
            fillReadings(result.value(u"snapshot").toObject());
            readingsTree->expandAll();
            updateActions();
        });
}

// Turns a snapshot into tree rows. A section is an object with value, availability and observedAt;
// a missing one becomes an empty object, so the fixed rows appear even for an empty snapshot.
void MainWindow::Impl::fillReadings(const QJsonObject& snapshot) {
    const std::pair<const char*, const char*> sections[] = {
        {"model", "Model"}, {"serial", "Serial number"}, {"status", "Status"}};
    for (const auto& [key, label] : sections) {
        const QJsonObject section = snapshot.value(QLatin1String(key)).toObject();
        readingsTree->addTopLevelItem(
            readingRow({QLatin1String(label), formatReadingValue(section.value(u"value")),
                        observedText(section)}));
    }
    // Unlike the sections above, the value of a print count is itself an object with a number and
    // a unit, so it goes through counterValueText.
    const QJsonObject counts = snapshot.value(u"printCounts").toObject();
    const std::pair<const char*, const char*> countRows[] = {
        {"color", "Colour count"}, {"mono", "Mono count"}, {"total", "Total count"}};
    for (const auto& [key, label] : countRows) {
        const QJsonObject section = counts.value(QLatin1String(key)).toObject();
        readingsTree->addTopLevelItem(
            readingRow({QLatin1String(label), counterValueText(section.value(u"value")),
                        observedText(section)}));
    }
    // The group row carries the availability and time for the whole section, so its children leave
    // that column blank. The raw key doubles as the group's label.
    for (const char* key : {"supplies", "counters"}) {
        const QString name = QLatin1String(key);
        const QJsonObject section = snapshot.value(name).toObject();
        auto* group = readingRow({name, QString(), observedText(section)});
        readingsTree->addTopLevelItem(group);
        for (const QJsonValue& entry : section.value(u"value").toArray()) {
            const QJsonObject element = entry.toObject();
            const QJsonValue description = element.value(u"description");
            const QJsonValue index = element.value(u"index");
            // The description is preferred, then the index, and both count only as strings: a null
            // description with the index "2" gives the label 2, while a numeric index gives a
            // blank one.
            const QString label = description.isString() ? description.toString()
                                  : index.isString()     ? index.toString()
                                                         : QString();
            QString value;
            // Supplies are shown by percent, and one without a numeric percent reads Unknown.
            // Counters show their value and unit.
            if (name == QLatin1String("supplies")) {
                const QJsonValue percent = element.value(u"percent");
                value = percent.isDouble() ? formatReadingValue(percent) + '%'
                                           : QStringLiteral("Unknown");
            } else {
                value = formatReadingValue(element.value(u"value")) + ' ' +
                        element.value(u"unit").toString();
            }
            group->addChild(readingRow({label, value, QString()}));
        }
    }
    const QJsonObject errors = snapshot.value(u"errors").toObject();
    // Faults have no group or placeholder row, so a printer without any adds nothing here. An
    // entry without a severity text is labelled Fault.
    for (const char* key : {"bits", "alerts"}) {
        const QJsonObject section = errors.value(QLatin1String(key)).toObject();
        for (const QJsonValue& entry : section.value(u"value").toArray()) {
            const QJsonObject element = entry.toObject();
            const QJsonValue severity = element.value(u"severity");
            readingsTree->addTopLevelItem(readingRow(
                {severity.isString() ? severity.toString() : QStringLiteral("Fault"),
                 element.value(u"message").toString(), section.value(u"availability").toString()}));
        }
    }
    for (const QJsonValue& entry : snapshot.value(u"diagnostics").toArray()) {
        readingsTree->addTopLevelItem(
            readingRow({QStringLiteral("Diagnostic"), entry.toString(), QString()}));
    }
}

// Loads one page of faults in place of the rows on show; a cursor of 0 asks for the first page.
// Without a selection it returns and leaves the table as it is.
void MainWindow::Impl::loadHistory(qint64 cursor) {
    if (selectedId.isEmpty()) return;
    const quint64 serial = ++historyCounter;
    // Copied because selectedId may have changed by the time the reply arrives.
    const QString id = selectedId;
    client.call(
        QStringLiteral("printers.history"),
        {{"id", id}, {"cursor", cursor}, {"limit", kHistoryPage}},
        [this, guard = QPointer<MainWindow>(window), serial, id](Result<QJsonObject> reply) {
            // The number alone isn't enough: the page buttons clear selectedId without starting a
            // new history request, so the id is compared as well.
            if (!guard || serial != historyCounter || id != selectedId) return;
            if (!reply.ok()) {
                showStatus(reply.error().message);
                return;
            }
            const QJsonArray rows = reply.value().value(u"rows").toArray();
            // Cuts off surplus rows when this page is shorter than the last. In the remaining
            // rows, setItem deletes the old item and takes ownership of the new one.
            historyTable->setRowCount(int(rows.size()));
            for (int row = 0; row < rows.size(); ++row) {
                const QJsonObject event = rows.at(row).toObject();
                int column = 0;
                for (const char* key : {"message", "severity", "firstSeen", "resolvedAt"}) {
                    const QJsonValue value = event.value(QLatin1String(key));
                    // A JSON null reads Active, which is meant for a fault with no resolved time.
                    // A key that is absent is undefined, not null, and gives an empty cell.
                    historyTable->setItem(
                        row, column++,
                        new QTableWidgetItem(value.isNull() ? QStringLiteral("Active")
                                                            : value.toString()));
                }
            }
            // Only a full page can have older rows behind it: 50 rows keep the reply's nextCursor,
            // while 49 set it to 0. A full page without a nextCursor also gives 0.
            historyCursor =
                rows.size() == kHistoryPage ? reply.value().value(u"nextCursor").toInteger(0) : 0;
            updateActions();
        });
}

// An empty id leaves the parameter out, which is how the Refresh all button asks for the whole
// fleet. A caller that means one printer must therefore pass a non-empty id.
void MainWindow::Impl::poll(const QString& id) {
    const QJsonObject params = id.isEmpty() ? QJsonObject{} : QJsonObject{{"id", id}};
    client.call(QStringLiteral("printers.refresh"), params,
                [this, guard = QPointer<MainWindow>(window)](Result<QJsonObject> reply) {
                    if (!guard) return;
                    if (!reply.ok()) {
                        showFailure(reply.error().message);
                        return;
                    }
                    // Success means only that the refresh was accepted; the table and inspector
                    // aren't reloaded here.
                    showStatus(QStringLiteral("Printer refresh queued"), 5000);
                });
}

// An empty object opens the form for a new printer, a loaded config the form for that one. open()
// returns at once, so the editor lives on the heap and deletes itself when closed.
void MainWindow::Impl::openEditor(const QJsonObject& printer) {
    auto* editor = new PrinterEditor(client, generation, printer, window);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(editor, &PrinterEditor::saved, window, [this](const QString& id) {
        // Set before the reload, so that restoreSelection selects the saved printer, new or
        // edited, if the loaded page contains it.
        selectedId = id;
        model.reload();
    });
    editor->open();
}

void MainWindow::Impl::removePrinter() {
    if (selectedId.isEmpty()) return;
    // Any answer but Yes, including closing the box, leaves the printer in place.
    if (QMessageBox::question(
            window, QStringLiteral("Remove printer"),
            QStringLiteral("Remove this printer and its locally stored readings?"),
            QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
        return;
    }
    client.call(QStringLiteral("printers.remove"), {{"generation", generation}, {"id", selectedId}},
                [this, guard = QPointer<MainWindow>(window)](Result<QJsonObject> reply) {
                    if (!guard) return;
                    if (!reply.ok()) {
                        showFailure(reply.error().message);
                        return;
                    }
                    // Cleared before the reload, so that restoreSelection empties the inspector.
                    // After a failure the selection stays as it was.
                    selectedId.clear();
                    model.reload();
                });
}

}  // namespace orv
