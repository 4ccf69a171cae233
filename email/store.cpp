/*
 * Opens the e-mail database and handles settings, cancellation and the removal of a printer.
 * Settings live in the single row id=1 as a payload with a generation number, and a writer must
 * present the generation it last read. Saving settings, an explicit cancel and removing a printer
 * share one cancel routine that runs inside the caller's transaction, so the change and the
 * cancelled deliveries are committed or undone together.
 */
#include "email/store.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "core/stored_object.h"
#include "email/store_impl.h"
#include "storage/printers_schema.h"

namespace orv::email {

Store::Store() : impl_(std::make_unique<Impl>()) {}
Store::~Store() = default;

std::unique_ptr<Store> Store::open(const QString& path) {
    std::unique_ptr<Store> store(new Store());
    store->impl_->connection = openDatabase(path, false);
    sqlite3* db = store->impl_->db();
    // Set before the schema script runs, so that the script too waits for a lock held by another
    // connection.
    sqlite3_busy_timeout(db, 50);
    const int applied =
        sqlite3_exec(db, emailSchemaScript().constData(), nullptr, nullptr, nullptr);
    if (applied != SQLITE_OK) {
        store->impl_->connection.reset();
        throw databaseError(applied);
    }
    return store;
}

bool Store::lastFailureWasLockWait() const { return impl_->lockWait; }

Settings Store::Impl::readSettings() {
    StatementOwner select =
        prepareStatement(db(), "SELECT generation,payload FROM email_settings WHERE id=1");
    if (!stepStatement(select)) return Settings();
    const std::int64_t generation = sqlite3_column_int64(select.get(), 0);
    Settings settings = unwrap(email::readSettings(parseStoredObject(columnBytes(select, 1))));
    // The column wins over any generation inside the payload, because writeSettings compares
    // against the column.
    settings.generation = generation;
    return settings;
}

Result<Settings> Store::loadSettings() {
    return impl_->guarded([&] { return impl_->readSettings(); });
}

Result<bool> Store::writeSettings(const Settings& settings, std::int64_t expectedGeneration,
                                  bool cancelDeliveries) {
    return impl_->transaction([&] {
        // The transaction already holds the write lock, so the generation cannot change between
        // this check and the upsert. If two writers both loaded 4, the first stores 5 and the
        // second, still expecting 4, fails with stale-generation.
        const std::int64_t stored =
            queryInt64(impl_->db(), "SELECT generation FROM email_settings WHERE id=1");
        if (stored != expectedGeneration)
            throwError("stale-generation", "Settings changed; reload before saving");
        Settings written = settings;
        written.generation = expectedGeneration + 1;
        StatementOwner upsert =
            prepareStatement(impl_->db(),
                             "INSERT INTO email_settings(id,generation,payload) VALUES(1,?1,?2) "
                             "ON CONFLICT(id) DO UPDATE SET "
                             "generation=excluded.generation,payload=excluded.payload");
        bindValue(upsert, 1, static_cast<qlonglong>(written.generation));
        bindValue(upsert, 2, compactJsonText(settingsJson(written)));
        stepStatement(upsert);
        if (cancelDeliveries) {
            if (written.enabled) {
                // An empty recipient list cancels every active delivery, since NOT IN over no
                // values is true for each row.
                impl_->cancel(CancelScope::RecipientsNotIn, written.recipients);
            } else {
                impl_->cancel(CancelScope::All, {});
            }
        }
        return true;
    });
}

void Store::Impl::cancel(CancelScope scope, const QStringList& value) {
    // A row in phase 1 may already have reached the server, so it becomes unconfirmed instead of
    // cancelled. Taking a row out of sending also makes a later setPhase fail and complete return
    // false for it.
    static constexpr const char* kUpdate =
        "UPDATE email_deliveries SET state=CASE WHEN phase=1 THEN 'unconfirmed' ELSE 'cancelled' "
        "END,error='cancelled' WHERE state IN('queued','retry-scheduled','sending')";
    QByteArray sql = kUpdate;
    if (scope == CancelScope::Printer)
        sql += " AND incident_id IN(SELECT id FROM email_incidents WHERE printer_id=?1)";
    if (scope == CancelScope::RecipientsNotIn)
        sql += " AND recipient NOT IN(SELECT value FROM json_each(?1))";
    StatementOwner update = prepareStatement(db(), sql.constData());
    if (scope == CancelScope::Printer) bindValue(update, 1, value.value(0));
    if (scope == CancelScope::RecipientsNotIn) {
        bindValue(
            update, 1,
            QString::fromUtf8(
                QJsonDocument(QJsonArray::fromStringList(value)).toJson(QJsonDocument::Compact)));
    }
    stepStatement(update);
}

Result<bool> Store::cancelActive(CancelScope scope, const QStringList& value) {
    return impl_->transaction([&] {
        impl_->cancel(scope, value);
        return true;
    });
}

Result<bool> Store::removePrinter(const QString& printerId) {
    if (printerId.isEmpty()) return false;
    return impl_->transaction([&] {
        // Incidents and finished deliveries stay, so the history still shows them until prune
        // deletes them.
        impl_->cancel(CancelScope::Printer, {printerId});
        StatementOwner remove =
            prepareStatement(impl_->db(), "DELETE FROM email_conditions WHERE printer_id=?1");
        bindValue(remove, 1, printerId);
        stepStatement(remove);
        return true;
    });
}

}  // namespace orv::email
