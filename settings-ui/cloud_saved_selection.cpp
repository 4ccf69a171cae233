/*
 * Turns the stored cloud state into the texts the page shows, without touching a widget.
 * savedSelection() settles the customer first, then fills the summary, and last joins each binding
 * with a name from a map filled in order of precedence. Absent members lead to fallback texts
 * rather than to errors.
 */
#include "settings-ui/cloud_saved_selection.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QTimeZone>

namespace orv {
namespace {

// An empty string counts as present: an empty user name is shown as it is, and an empty zone name
// is looked up, found invalid and replaced by the system's zone.
bool present(const QJsonValue& value) { return !value.isUndefined() && !value.isNull(); }

// Where the stored selection's time is shown: the schedule's zone, Kuala Lumpur's when the state
// names none, the system's when the name is no known zone.
QTimeZone savedZone(const QJsonObject& state) {
    const QJsonValue name = state.value(u"schedule").toObject().value(u"timezone");
    if (!present(name)) return QTimeZone("Asia/Kuala_Lumpur");
    const QTimeZone zone(name.toString().toUtf8());
    return zone.isValid() ? zone : QTimeZone::systemTimeZone();
}

}  // namespace

SavedSelection savedSelection(const QJsonObject& state, const QString& customerName,
                              const QList<QPair<QString, QString>>& rows) {
    SavedSelection saved;
    const QString customerId = state.value(u"customerId").toString();
    // The printer list stays empty here even if the state holds bindings.
    if (customerId.isEmpty()) {
        saved.summary = QStringLiteral("No Cloud selection saved yet.");
        return saved;
    }
    QString name = state.value(u"selectionCustomerName").toString();
    // The name stored with the selection comes first, then the caller's, then the bare id.
    if (name.isEmpty()) name = customerName.isEmpty() ? customerId : customerName;
    const QJsonArray bindings = state.value(u"bindings").toArray();
    const qsizetype count = bindings.size();
    const QString savedAt = state.value(u"selectionSavedAt").toString();
    const QJsonValue username = state.value(u"selectionUsername");
    // All five values go into one arg() call, so a customer name containing "%2" is not filled in
    // again. Two bindings for Acme give "Saved: Acme · 2 printers", and a time saved as 01:00 UTC
    // reads 09:00 in Kuala Lumpur.
    saved.summary =
        QStringLiteral("Saved: %1 · %2 %3\nAccount: %4\nLast saved: %5")
            .arg(name, QString::number(count),
                 count == 1 ? QStringLiteral("printer") : QStringLiteral("printers"),
                 present(username) ? username.toString()
                                   : QStringLiteral("Existing Cloud connection"),
                 savedAt.isEmpty() ? QStringLiteral("Not recorded by the previous version")
                                   : QDateTime::fromString(savedAt, Qt::ISODateWithMs)
                                         .toTimeZone(savedZone(state))
                                         .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t")));

    // The names by id, the last one given winning: the stored printers', then the table's. One
    // lookup per binding, however many printers there are.
    QHash<QString, QString> names;
    for (const QJsonValue& value : state.value(u"selectionPrinters").toArray()) {
        const QJsonObject printer = value.toObject();
        const QJsonValue printerName = printer.value(u"name");
        // A printer without a name is left out of the map, so that its id is shown instead of
        // nothing.
        if (present(printerName)) {
            names.insert(printer.value(u"localPrinterId").toString(), printerName.toString());
        }
    }
    for (const auto& [id, rowName] : rows) names.insert(id, rowName);
    saved.printers.reserve(count);
    for (const QJsonValue& value : bindings) {
        const QJsonObject binding = value.toObject();
        const QString id = binding.value(u"localPrinterId").toString();
        // The second argument is the fallback: an unnamed p1 with identity X becomes "p1 · X".
        saved.printers << names.value(id, id) + QStringLiteral(" · ") +
                              binding.value(u"identity").toString();
    }
    return saved;
}

}  // namespace orv
