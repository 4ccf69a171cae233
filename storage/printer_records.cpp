/*
 * Stores printer configurations, settings, credential references and alert state in SQLite, mostly
 * as JSON text. Public methods run inside guardStorage and return a Result, while the Impl helpers
 * work on the bare connection so that they can also be called within an open transaction. Saving,
 * removing and importing each group their writes in one transaction, which keeps a configuration
 * in step with its credential reference and the notes on references to clean up.
 */
#include <sqlite3.h>

#include <algorithm>

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonValue>

#include "core/headers/guard.h"
#include "core/printer_config_validator.h"
#include "core/settings_validator.h"
#include "core/stored_object.h"
#include "storage/printers_schema.h"
#include "storage/repository_impl.h"

namespace orv {
namespace {

constexpr int kPageLimit = 50;
constexpr qsizetype kReferenceLimit = 200;
constexpr qsizetype kBackupLimit = 1000;

// Stands in when no settings row exists; reading the settings does not write these values to the
// database.
const QJsonObject& defaultSettings() {
    static const QJsonObject settings{{"intervalSeconds", 1800}, {"lowTonerPercent", 20}};
    return settings;
}

// One form per address: IP addresses in their canonical text, names in lower case.
QString normalizedHost(const QString& host) {
    QHostAddress address;
    // Both "::1" and "0:0:0:0:0:0:0:1" become "::1", so two spellings of one address compare
    // equal. Text that does not parse as an address is treated as a name.
    if (address.setAddress(host)) return address.toString().toLower();
    return host.toLower();
}

QString compactArrayText(const QJsonArray& array) {
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// JSON numbers are doubles; SQLite compares a text-bound number with no stored integer.
qlonglong portOf(const QJsonObject& config) { return config.value("port").toInteger(0); }

}  // namespace

QJsonObject Repository::Impl::settings() {
    auto statement = prepareStatement(db(), "SELECT value FROM settings WHERE id=1");
    if (!stepStatement(statement)) return defaultSettings();
    return parseStoredObject(columnBytes(statement, 0));
}

// An unknown id gives an empty object, not an error, so callers test for the members they need.
QJsonObject Repository::Impl::printer(const QString& id) {
    auto statement = prepareStatement(db(), "SELECT config FROM printers WHERE id=?");
    bindValue(statement, 1, id);
    if (!stepStatement(statement)) return {};
    return parseStoredObject(columnBytes(statement, 0));
}

// The query narrows the rows by port and leaves the host to C++, since SQLite cannot apply
// normalizedHost. The excluded id lets a printer that is being edited keep its own address.
bool Repository::Impl::addressInUse(const QString& host, std::int64_t port,
                                    const QString& excludeId) {
    const QString wanted = normalizedHost(host);
    auto statement = prepareStatement(db(),
                                      "SELECT config FROM printers WHERE id<>? AND "
                                      "json_extract(config,'$.port')=?");
    bindValue(statement, 1, excludeId);
    bindValue(statement, 2, qlonglong(port));
    while (stepStatement(statement)) {
        const QJsonObject config = parseStoredObject(columnBytes(statement, 0));
        if (normalizedHost(config.value("host").toString()) == wanted) return true;
    }
    return false;
}

Result<QJsonObject> Repository::settings() const {
    return guardStorage([&] { return impl().settings(); });
}

// The row id is fixed at 1, so a save replaces the previous object whole: a key missing from the
// argument is gone afterwards.
Result<QJsonObject> Repository::saveSettings(const QJsonObject& settings) {
    return guardStorage([&] {
        auto statement = prepareStatement(impl().db(),
                                          "INSERT INTO settings VALUES(1,?) ON CONFLICT(id) DO "
                                          "UPDATE SET value=excluded.value");
        bindValue(statement, 1, compactJsonText(settings));
        stepStatement(statement);
        return settings;
    });
}

Result<QJsonObject> Repository::printer(const QString& id) const {
    return guardStorage([&] { return impl().printer(id); });
}

// Pages by row id: the caller passes the rowId of the last printer it received as the next cursor.
// Unlike an offset, this skips no row when an earlier printer is removed between two pages.
Result<QJsonArray> Repository::printers(std::int64_t cursor, int limit) const {
    return guardStorage([&] {
        auto statement = prepareStatement(
            impl().db(), "SELECT rowid,config FROM printers WHERE rowid>? ORDER BY rowid LIMIT ?");
        bindValue(statement, 1, qlonglong(cursor));
        // A limit of 0 becomes 1 and a limit of 200 becomes 50; a negative LIMIT would mean no
        // limit to SQLite.
        bindValue(statement, 2, std::clamp(limit, 1, kPageLimit));
        QJsonArray page;
        while (stepStatement(statement)) {
            const qint64 rowId = sqlite3_column_int64(statement.get(), 0);
            QJsonObject config = parseStoredObject(columnBytes(statement, 1));
            // Added to the returned copy only; the stored configuration does not get this member
            // here.
            config.insert("rowId", rowId);
            page.append(config);
        }
        return page;
    });
}

// The port plays no part, so several printers may answer for one host. Hosts are compared as
// stored text without regard to ASCII case, not through normalizedHost as in addressInUse.
Result<QJsonArray> Repository::printersByHost(const QString& host) const {
    return guardStorage([&] {
        auto statement = prepareStatement(impl().db(),
                                          "SELECT config FROM printers WHERE "
                                          "lower(json_extract(config,'$.host'))=lower(?) LIMIT 4");
        bindValue(statement, 1, host);
        QJsonArray found;
        while (stepStatement(statement)) found.append(parseStoredObject(columnBytes(statement, 0)));
        return found;
    });
}

Result<bool> Repository::addressInUse(const QString& host, int port,
                                      const QString& excludeId) const {
    return guardStorage([&] { return impl().addressInUse(host, port, excludeId); });
}

// Inserts a printer or replaces its configuration. An empty reference means that the credentials
// are not being changed, so the stored reference and the cleanup notes stay untouched.
Result<QJsonObject> Repository::savePrinter(const QJsonObject& config, const QString& reference) {
    return guardStorage([&] {
        QJsonObject stored = unwrap(validatePrinterConfig(config));
        if (reference.size() > kReferenceLimit) {
            throwError("invalid-input", "Invalid credential reference");
        }
        Impl& state = impl();
        // The earlier configuration is read inside the transaction that writes the new one, so
        // both steps work on the same state.
        return inTransaction(state.db(), [&] {
            const QString id = stored.value("id").toString();
            // An edit without the cloud reference keeps the one the printer already has.
            if (!stored.contains("referenceId")) {
                const QJsonObject existing = state.printer(id);
                if (existing.contains("referenceId")) {
                    stored.insert("referenceId", existing.value("referenceId"));
                }
            }
            // The upsert updates the existing row in place. INSERT OR REPLACE would delete it
            // first, which could change its row id, and so its place in the paging, and set off
            // the cascade on dependent rows.
            auto upsert = prepareStatement(state.db(),
                                           "INSERT INTO printers(id,config) VALUES(?,?) ON "
                                           "CONFLICT(id) DO UPDATE SET config=excluded.config");
            // Must be read before storeCredentialReference writes the new one, or the old
            // reference could no longer be noted for cleanup.
            const QString replaced =
                reference.isEmpty() ? QString() : state.storedCredentialReference(id);
            bindValue(upsert, 1, id);
            bindValue(upsert, 2, compactJsonText(stored));
            stepStatement(upsert);
            if (!reference.isEmpty()) {
                storeCredentialReference(state.db(), id, reference);
                state.settleCredentialCleanup(reference);
                // With "a" stored and "b" passed, "b" is settled and "a" is noted for cleanup.
                // Passing "a" again notes nothing, because that reference is still in use.
                if (!replaced.isEmpty() && replaced != reference) {
                    state.noteCredentialCleanup(replaced);
                }
            }
            // Callers get the validated configuration, including a cloud reference carried over
            // from the earlier one, which may differ from what they passed.
            return stored;
        });
    });
}

// Removing an unknown id succeeds as well: the deletes then match no row and the id is returned
// all the same.
Result<QJsonObject> Repository::removePrinter(const QString& id) {
    return guardStorage([&] {
        Impl& state = impl();
        inTransaction(state.db(), [&] {
            // Read before the delete, since the cascade takes the row that holds it. Noting it in
            // the same transaction ties the cleanup to the removal.
            const QString reference = state.storedCredentialReference(id);
            if (!reference.isEmpty()) state.noteCredentialCleanup(reference);
            // The cascade takes the credential reference, history, events and alert state along.
            for (const char* sql :
                 {"DELETE FROM printers WHERE id=?", "DELETE FROM secrets WHERE id=?"}) {
                auto statement = prepareStatement(state.db(), sql);
                bindValue(statement, 1, id);
                stepStatement(statement);
            }
        });
        return QJsonObject{{"id", id}};
    });
}

Result<QString> Repository::credentialReference(const QString& id) const {
    return guardStorage([&] {
        auto statement = prepareStatement(
            impl().db(), "SELECT reference FROM native_credentials WHERE printerId=?");
        bindValue(statement, 1, id);
        // Without a stored row the printer id itself serves as the reference, so an empty result
        // does not signal a missing one.
        return stepStatement(statement) ? columnText(statement, 0) : id;
    });
}

Result<QJsonArray> Repository::alertState(const QString& id) const {
    return guardStorage([&] {
        auto statement = prepareStatement(impl().db(), "SELECT value FROM alert_state WHERE id=?");
        bindValue(statement, 1, id);
        // No row yet means no active alerts, which is not an error.
        if (!stepStatement(statement)) return QJsonArray();
        // Alert state is advisory: a damaged value reads as no active alerts.
        return QJsonDocument::fromJson(columnBytes(statement, 0)).array();
    });
}

// The given keys replace the whole stored list, so an empty array clears the alerts and nothing is
// merged.
Result<QJsonObject> Repository::setAlertState(const QString& id, const QJsonArray& keys) {
    return guardStorage([&] {
        auto statement = prepareStatement(impl().db(),
                                          "INSERT INTO alert_state(id,value) VALUES(?,?) ON "
                                          "CONFLICT(id) DO UPDATE SET value=excluded.value");
        bindValue(statement, 1, id);
        bindValue(statement, 2, compactArrayText(keys));
        stepStatement(statement);
        return QJsonObject();
    });
}

// Adds the printers of a backup and, if it has any, its settings. One transaction covers both, so
// an entry that is refused halfway does not leave a partial import behind.
Result<QJsonObject> Repository::importBackup(const QJsonArray& printers,
                                             const QJsonObject& settings) {
    return guardStorage([&] {
        if (printers.size() > kBackupLimit) {
            throwError("invalid-input", "Too many printers in backup");
        }
        Impl& state = impl();
        inTransaction(state.db(), [&] {
            for (const QJsonValue& entry : printers) {
                // An entry that is not an object turns into an empty one here and is left to the
                // validator.
                const QJsonObject config = unwrap(validatePrinterConfig(entry.toObject()));
                // Earlier entries of this backup are already inserted, so they count too.
                if (state.addressInUse(config.value("host").toString(), portOf(config), {})) {
                    throwError("duplicate-printer", "A printer already uses this address and port");
                }
                // A plain insert, unlike the upsert in savePrinter: an id that already exists
                // fails the import and does not overwrite that printer.
                auto insert =
                    prepareStatement(state.db(), "INSERT INTO printers(id,config) VALUES(?,?)");
                bindValue(insert, 1, config.value("id").toString());
                bindValue(insert, 2, compactJsonText(config));
                stepStatement(insert);
            }
            // A backup without settings leaves the stored ones as they are.
            if (settings.isEmpty()) return;
            // Only these two keys follow the backup; other stored members survive. With 1800 and
            // 20 stored and a backup holding just intervalSeconds 600, the result has 600 and no
            // lowTonerPercent when it reaches normalizeSettings.
            QJsonObject merged = state.settings();
            for (const char* key : {"intervalSeconds", "lowTonerPercent"}) {
                if (settings.contains(QLatin1String(key))) {
                    merged.insert(key, settings.value(key));
                } else {
                    merged.remove(key);
                }
            }
            merged = unwrap(normalizeSettings(merged));
            auto upsert = prepareStatement(state.db(),
                                           "INSERT INTO settings(id,value) VALUES(1,?) ON "
                                           "CONFLICT(id) DO UPDATE SET value=excluded.value");
            bindValue(upsert, 1, compactJsonText(merged));
            stepStatement(upsert);
        });
        // The size of the backup is also the number inserted, because a failing entry throws and
        // none is skipped.
        return QJsonObject{{"added", printers.size()}};
    });
}

}  // namespace orv
