// The cloud page's account group: the server field, sign-in and sign-out, and the customers.
#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTableWidget>

#include "core/ipc_client.h"
#include "settings-ui/cloud_server_address.h"
#include "settings-ui/cloud_settings_impl.h"
#include "settings-ui/customer_combo_box.h"

namespace orv {
namespace {

// The customers as {id, name}, the members the page compares and shows.
QJsonArray customerList(const QJsonArray& customers) {
    // Missing members become empty strings, which gives the list the same form as the one
    // applyCustomers() builds from the combo box.
    QJsonArray list;
    for (const QJsonValue& value : customers) {
        const QJsonObject customer = value.toObject();
        list.append(QJsonObject{{"id", customer.value(u"id").toString()},
                                {"name", customer.value(u"name").toString()}});
    }
    return list;
}

// The error codes after which refreshCustomerList() reloads the page's state as well as showing
// the message.
bool isReloadingError(const QString& code) {
    return code == QLatin1String("http-401") || code == QLatin1String("authentication-required");
}

}  // namespace

void CloudSettings::Impl::serverEdited() {
    serverAddress->normalizeInput();
    forgetSession();
}

void CloudSettings::Impl::loginClicked() {
    // While signed in, the first click only opens the account fields for another user. The next
    // one finds changingAccount set and signs in.
    if (authenticated && !changingAccount) {
        changingAccount = true;
        updateControls();
        cloudUsername->setFocus();
        return;
    }
    signIn();
}

void CloudSettings::Impl::signIn() {
    if (busy) return;
    const QString server = url();
    if (server.isEmpty()) {
        cloudError->setText(QStringLiteral("Enter your Cloud server name, for example demo."));
        serverAddress->setFocus();
        return;
    }
    // The old session is dropped before the new request goes out, so a failed sign-in does not
    // leave the page on the previous account.
    forgetSession();
    const QString username = cloudUsername->text();
    const QJsonObject params{
        {"serverUrl", server}, {"username", username}, {"password", cloudPassword->text()}};
    // params already holds its own copy of the password, so the field can be emptied before the
    // reply arrives.
    cloudPassword->clear();
    // The server and user name are captured as they were sent, because the fields may hold
    // something else when the reply comes.
    call(QStringLiteral("cloud.login"), params, [this, server, username](const QJsonObject& r) {
        authenticated = true;
        sessionUsername = username;
        selectionLoaded = false;
        changingAccount = false;
        fillCustomers(r.value(u"customers").toArray());
        // The stored customer and printers belong to the stored server. On another server their
        // ids would mean nothing, so they are not taken over.
        if (isStoredServer(server, state.value(u"serverUrl").toString())) {
            selectStoredCustomer();
            selection = savedBindingIds();
        }
        // Set whether or not a stored selection was found, so restoreSelection() will not
        // overwrite what the user ticks from here on.
        selectionLoaded = true;
        loadRemote();
    });
}

// Appends to what the box holds, so a caller replacing the list clears it first. Signals are
// blocked because adding to an empty combo box can make the first item current, which is no choice
// by the user.
void CloudSettings::Impl::fillCustomers(const QJsonArray& customers) {
    const bool blocked = cloudCustomer->blockSignals(true);
    for (const QJsonValue& value : customers) {
        const QJsonObject customer = value.toObject();
        cloudCustomer->addItem(customer.value(u"name").toString(),
                               customer.value(u"id").toString());
    }
    cloudCustomer->blockSignals(blocked);
}

void CloudSettings::Impl::selectStoredCustomer() {
    const int index = cloudCustomer->findData(state.value(u"customerId").toString());
    // A stored customer that the account does not list leaves the current choice as it is.
    if (index < 0) return;
    const bool blocked = cloudCustomer->blockSignals(true);
    cloudCustomer->setCurrentIndex(index);
    cloudCustomer->blockSignals(blocked);
}

void CloudSettings::Impl::customerChanged() {
    if (cloudCustomer->currentIndex() >= 0) customerMissing = false;
    loadRemote();
}

void CloudSettings::Impl::loadRemote() {
    // Outdates a customer refresh still under way: its reply compares the epoch it was sent with
    // and stops.
    ++sessionEpoch;
    cloudBindings->setRowCount(0);
    if (!authenticated || cloudCustomer->currentIndex() < 0) return;
    loadLocal(0);
    // The reply needs no handling, so the handler is empty.
    call(QStringLiteral("cloud.printerSupport.prepare"), {{"customerId", currentCustomerId()}},
         [](const QJsonObject&) {});
}

void CloudSettings::Impl::refreshCustomerList() {
    // The request carries the generation, so it is not sent while that is negative. It also waits
    // while another action, an account change or a sync is going on.
    if (busy || !authenticated || changingAccount || generation < 0 ||
        state.value(u"syncing").toBool(false)) {
        return;
    }
    busy = true;
    updateControls();
    const quint64 epoch = sessionEpoch;
    client.call(QStringLiteral("cloud.refreshCustomers"), {{"generation", generation}},
                [this, guard = QPointer<CloudSettings>(owner), epoch](Result<QJsonObject> reply) {
                    if (!guard) return;
                    // Released before the epoch is compared: even an outdated reply ends the
                    // request, and returning earlier would leave the controls locked.
                    busy = false;
                    updateControls();
                    if (epoch != sessionEpoch) return;
                    if (!reply.ok()) {
                        cloudError->setText(QStringLiteral("Could not refresh customers: ") +
                                            reply.error().message);
                        if (isReloadingError(reply.error().code)) reload();
                        return;
                    }
                    cloudError->clear();
                    ++reloadSerial;
                    state.insert(u"authenticatedCustomers",
                                 reply.value().value(u"authenticatedCustomers"));
                    applyCustomers(reply.value());
                    updateControls();
                });
}

void CloudSettings::Impl::applyCustomers(const QJsonObject& source) {
    // The list is used only when it belongs to the server now in the field. Both sides are
    // normalised, so different spellings of one address still match.
    if (!authenticated || !source.value(u"authenticated").toBool(false) ||
        normalizeServerUrl(source.value(u"authenticatedServerUrl").toString()) != url()) {
        return;
    }
    const QJsonArray customers = source.value(u"authenticatedCustomers").toArray();
    QJsonArray shown;
    for (int index = 0; index < cloudCustomer->count(); ++index) {
        shown.append(QJsonObject{{"id", cloudCustomer->itemData(index).toString()},
                                 {"name", cloudCustomer->itemText(index)}});
    }
    // The same ids and names in the same order change nothing, which spares the user's choice and
    // a reload of the printers.
    if (shown == customerList(customers)) return;
    const QString previous = currentCustomerId();
    // True when there was a list or a missing customer before. An empty box on its first fill
    // keeps the choice that filling it made.
    const bool restore =
        customerMissing || cloudCustomer->currentIndex() >= 0 || cloudCustomer->count() > 0;
    const bool blocked = cloudCustomer->blockSignals(true);
    cloudCustomer->clear();
    fillCustomers(customers);
    if (restore) {
        // findData() gives -1 for a customer that is gone. With B chosen from A and B, a new list
        // of A and C leaves nothing chosen and sets customerMissing, instead of moving silently to
        // A.
        cloudCustomer->setCurrentIndex(cloudCustomer->findData(previous));
        customerMissing = cloudCustomer->currentIndex() < 0;
    } else {
        customerMissing = false;
    }
    cloudCustomer->blockSignals(blocked);
    // The box's signals were blocked, so a changed customer has to load its printers from here.
    if (cloudCustomer->currentIndex() >= 0 && currentCustomerId() != previous) loadRemote();
}

// Takes over a session that the collector already holds for the server in the field. The stored
// customer and printers are not chosen here; restoreSelection() does that while selectionLoaded is
// false.
void CloudSettings::Impl::adoptSession(const QJsonObject& reply) {
    if (authenticated || !reply.value(u"authenticated").toBool(false) ||
        url() != normalizeServerUrl(reply.value(u"authenticatedServerUrl").toString())) {
        return;
    }
    authenticated = true;
    sessionUsername = reply.value(u"authenticatedUsername").toString();
    const bool blocked = cloudCustomer->blockSignals(true);
    cloudCustomer->clear();
    cloudCustomer->blockSignals(blocked);
    fillCustomers(reply.value(u"authenticatedCustomers").toArray());
}

QString CloudSettings::Impl::sessionText() const {
    if (!authenticated) return QStringLiteral("Not signed in or session expired");
    QString text =
        QStringLiteral("Signed in as ") + sessionUsername + QStringLiteral(" · ") + url();
    if (state.value(u"loginPersistence").toString() == QLatin1String("session")) {
        text += QStringLiteral(
            ". Sign-in could not be remembered securely; it will end when Collector closes.");
    }
    return text;
}

}  // namespace orv
