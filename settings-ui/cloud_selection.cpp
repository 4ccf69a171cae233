// The cloud page's printer selection, its enrolment and the unfinished setup's buttons.
#include <algorithm>

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>

#include "core/ipc_client.h"
#include "settings-ui/cloud_saved_selection.h"
#include "settings-ui/cloud_server_address.h"
#include "settings-ui/cloud_settings_impl.h"
#include "settings-ui/customer_combo_box.h"
#include "settings-ui/operation_error.h"
#include "settings-ui/printer_editor.h"

namespace orv {
namespace {

constexpr int kPageSize = 50;
// The role under which a row's first cell keeps the printer id; ticking, restoring and naming rows
// all read it from there.
constexpr int kIdRole = Qt::UserRole;

}  // namespace

// Cursor 0 starts the table over and another cursor appends the page it leads to. One request runs
// at a time: a call made while loadingLocal is set returns without queuing anything.
void CloudSettings::Impl::loadLocal(qint64 cursor) {
    if (loadingLocal) return;
    loadingLocal = true;
    updateControls();
    client.call(
        QStringLiteral("printers.list"), {{"cursor", cursor}, {"limit", kPageSize}},
        [this, guard = QPointer<CloudSettings>(owner), cursor](Result<QJsonObject> reply) {
            if (!guard) return;
            loadingLocal = false;
            if (!reply.ok()) {
                cloudError->setText(reply.error().message);
                updateControls();
                return;
            }
            const QJsonObject page = reply.value();
            // Filling the cells would otherwise emit itemChanged as if the user had ticked them.
            const bool blocked = cloudBindings->blockSignals(true);
            // Cleared only when the reply is here, so a failed request leaves the existing rows in
            // place.
            if (cursor == 0) cloudBindings->setRowCount(0);
            for (const QJsonValue& value : page.value(u"items").toArray()) {
                const QJsonObject printer = value.toObject();
                const QString id = printer.value(u"id").toString();
                const int row = cloudBindings->rowCount();
                cloudBindings->insertRow(row);
                auto* name = new QTableWidgetItem(printer.value(u"name").toString());
                name->setData(kIdRole, id);
                name->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
                // The tick comes from selection, not from the earlier row, so it survives a
                // reload. Printers on pages not loaded yet stay selected too.
                name->setCheckState(selection.contains(id) ? Qt::Checked : Qt::Unchecked);
                auto* host = new QTableWidgetItem(printer.value(u"host").toString());
                host->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
                cloudBindings->setItem(row, 0, name);
                cloudBindings->setItem(row, 1, host);
            }
            cloudBindings->blockSignals(blocked);
            // 0 stands for no further page, and updateSelectionControls() enables the load button
            // only above 0.
            nextCursor =
                page.value(u"hasMore").toBool(false) ? page.value(u"cursor").toInteger(0) : 0;
            pageCount->setText(
                QStringLiteral("%1 local printers on this page").arg(cloudBindings->rowCount()));
            updateControls();
            // The saved list takes its names from the table's rows, so it is rebuilt once they
            // have changed.
            showSavedSelection();
        });
}

void CloudSettings::Impl::toggleBinding(QTableWidgetItem* item) {
    // Only the first column carries the tick and the id.
    if (item == nullptr || item->column() != 0) return;
    const QString id = item->data(kIdRole).toString();
    if (item->checkState() == Qt::Checked) {
        selection.insert(id);
    } else {
        selection.remove(id);
    }
    updateControls();
}

void CloudSettings::Impl::addLocalPrinter() {
    auto* dialog = new PrinterEditor(client, generation, {}, owner);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    // Set while the dialog is open, which keeps the add button disabled; finished clears it,
    // whether the dialog was saved or cancelled.
    editor = dialog;
    updateControls();
    // Loads from the start, because the new printer may belong on an earlier page than the last
    // one shown.
    QObject::connect(dialog, &PrinterEditor::saved, owner, [this] { loadLocal(0); });
    QObject::connect(dialog, &QDialog::finished, owner, [this] {
        editor = nullptr;
        updateControls();
    });
    dialog->open();
}

void CloudSettings::Impl::saveSelection() {
    QStringList ids(selection.begin(), selection.end());
    // A set has no fixed order, so the ids are sorted to give the same request for the same
    // selection.
    std::sort(ids.begin(), ids.end());
    QJsonArray machines;
    for (const QString& id : ids) {
        machines.append(QJsonObject{{"localPrinterId", id}, {"uniqueId", id}, {"create", true}});
    }
    const QString customerId = currentCustomerId();
    // Removing the last printer is allowed for the stored customer. Moving from customer 7 to
    // customer 8 with nothing ticked is refused before a request is sent.
    if (machines.isEmpty() && customerId != state.value(u"customerId").toString()) {
        showOperationError(owner, QStringLiteral("Cloud selection"),
                           QStringLiteral("Select at least one local printer for a new customer."));
        return;
    }
    mutation(QStringLiteral("cloud.enroll"),
             {{"customerId", customerId}, {"machines", machines}, {"selectLocal", true}});
}

// Brings back the stored choice once for a session whose selection is not loaded yet. Later calls
// return at once, so they cannot undo ticks made since.
void CloudSettings::Impl::restoreSelection() {
    if (!authenticated || selectionLoaded) return;
    if (isStoredServer(url(), state.value(u"serverUrl").toString())) {
        selectStoredCustomer();
        selection = savedBindingIds();
    }
    // Set for another server as well, where there is nothing to restore.
    selectionLoaded = true;
    checkRows();
}

// Carries selection over to the rows already in the table, with signals blocked so that the rows
// do not write back into it.
void CloudSettings::Impl::checkRows() {
    const bool blocked = cloudBindings->blockSignals(true);
    for (int row = 0; row < cloudBindings->rowCount(); ++row) {
        QTableWidgetItem* item = cloudBindings->item(row, 0);
        if (item == nullptr) continue;
        item->setCheckState(selection.contains(item->data(kIdRole).toString()) ? Qt::Checked
                                                                               : Qt::Unchecked);
    }
    cloudBindings->blockSignals(blocked);
}

// As a set it drops duplicates and order, which lets hasUnsavedSelection() compare it directly
// with selection.
QSet<QString> CloudSettings::Impl::savedBindingIds() const {
    QSet<QString> ids;
    for (const QJsonValue& binding : state.value(u"bindings").toArray()) {
        ids.insert(binding.toObject().value(u"localPrinterId").toString());
    }
    return ids;
}

// Compares server, customer, user and printers in turn, and the first difference is enough. The
// same printers under another customer therefore still count as unsaved.
bool CloudSettings::Impl::hasUnsavedSelection() const {
    if (!isStoredServer(url(), state.value(u"serverUrl").toString())) return true;
    if (currentCustomerId() != state.value(u"customerId").toString()) return true;
    // Without a known session user there is nothing to compare, so the user is skipped.
    if (!sessionUsername.isEmpty() &&
        state.value(u"selectionUsername").toString() != sessionUsername) {
        return true;
    }
    return selection != savedBindingIds();
}

// Shows what is stored, not what is ticked. The table supplies names for loaded rows only;
// printers on other pages fall back to their stored name or id.
void CloudSettings::Impl::showSavedSelection() {
    cloudSavedPrinters->clear();
    QList<QPair<QString, QString>> rows;
    rows.reserve(cloudBindings->rowCount());
    for (int row = 0; row < cloudBindings->rowCount(); ++row) {
        const QTableWidgetItem* item = cloudBindings->item(row, 0);
        if (item != nullptr) rows.append({item->data(kIdRole).toString(), item->text()});
    }
    // Finds the stored customer's name, which need not be the customer now chosen in the box.
    const int index = cloudCustomer->findData(state.value(u"customerId").toString());
    const SavedSelection saved =
        savedSelection(state, index >= 0 ? cloudCustomer->itemText(index) : QString(), rows);
    cloudSavedSelection->setText(saved.summary);
    cloudSavedPrinters->addItems(saved.printers);
    cloudSavedPrinters->setVisible(!saved.printers.isEmpty());
}

void CloudSettings::Impl::updateSelectionControls() {
    const bool isReady = ready();
    const bool pending = state.value(u"pendingSetup").toBool(false);
    const QString customerId = currentCustomerId();
    const QString storedCustomer = state.value(u"customerId").toString();
    const bool save = needsSave();
    addLocalPrinterButton->setEnabled(isReady && !busy && !loadingLocal && !pending && !editor);
    loadMore->setEnabled(isReady && !loadingLocal && nextCursor > 0);
    cloudBindings->setEnabled(isReady && authenticated && !busy);
    // Nothing ticked can be saved only for the stored customer, where it removes the remaining
    // printers. With 7 stored, an empty selection passes for 7 but not for 8, in line with the
    // check in saveSelection().
    const bool customerCondition =
        !selection.isEmpty() || (!storedCustomer.isEmpty() && storedCustomer == customerId);
    enrollCloud->setEnabled(canEdit() && !loadingLocal && save && customerCondition && !pending &&
                            cloudCustomer->currentIndex() >= 0);
    // A running enrolment is named first, whatever the selection looks like meanwhile.
    if (enrolling) {
        enrollCloud->setText(QStringLiteral("Saving…"));
    } else if (save || storedCustomer.isEmpty()) {
        enrollCloud->setText(QStringLiteral("Save and enable Cloud sync"));
    } else {
        enrollCloud->setText(QStringLiteral("Saved"));
    }

    QString feedback;
    if (authenticated) {
        // Counts the whole selection, including printers whose rows are not loaded.
        feedback = save ? QStringLiteral(
                              "Unsaved changes · %1 selected. Save to apply; local "
                              "printers and existing history are kept.")
                              .arg(selection.size())
                        : QStringLiteral("Your current selection is saved.");
        // Without a stored customer this replaces the text above: the next step is then to
        // register, or to create a customer if the account has none.
        if (storedCustomer.isEmpty()) {
            feedback = cloudCustomer->count() > 0
                           ? QStringLiteral(
                                 "Registration required: choose a customer, select "
                                 "printers, then Save and enable Cloud sync.")
                           : QStringLiteral(
                                 "No customers available. Create a customer on this "
                                 "Cloud server, then refresh customers.");
        }
    } else {
        feedback = QStringLiteral("Sign in to edit your Cloud selection.");
    }
    cloudSelectionFeedback->setText(feedback);

    const QString server = url();
    // An empty server is ruled out here, as it could otherwise match an equally empty stored
    // address below.
    const bool editable = canEdit() && !server.isEmpty();
    const bool onSetupServer =
        server == normalizeServerUrl(state.value(u"setupServerUrl").toString());
    // An unfinished setup can be resumed or cancelled only on the server it was started on.
    resumeSetup->setEnabled(editable && pending && onSetupServer);
    cancelSetup->setEnabled(editable && pending && onSetupServer);
    // Recovery needs the stored server and no unfinished setup, so it is not offered together with
    // the two buttons above.
    recoverRegistration->setEnabled(
        editable && !pending && server == normalizeServerUrl(state.value(u"serverUrl").toString()));
}

}  // namespace orv
