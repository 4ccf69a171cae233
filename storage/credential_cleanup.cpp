/*
 * Keeps a list of credential references noted for cleanup. References are added by
 * noteCredentialCleanup and taken off by settleCredentialCleanup, while unnamedCredentialEntries
 * drops those a printer uses and returns the rest.
 */
#include "core/headers/guard.h"
#include "storage/repository_impl.h"

namespace orv {

// A printer without a row in native_credentials is stored under its own id, so printer "p1" then
// gives "p1". An unknown printer gives a null string.
QString Repository::Impl::storedCredentialReference(const QString& id) {
    auto statement = prepareStatement(db(),
                                      "SELECT ifnull(c.reference,p.id) FROM printers p LEFT JOIN "
                                      "native_credentials c ON c.printerId=p.id WHERE p.id=?");
    bindValue(statement, 1, id);
    return stepStatement(statement) ? columnText(statement, 0) : QString();
}

void Repository::Impl::noteCredentialCleanup(const QString& reference) {
    auto statement =
        prepareStatement(db(), "INSERT OR IGNORE INTO credential_cleanup(reference) VALUES(?)");
    bindValue(statement, 1, reference);
    stepStatement(statement);
}

// Settling a reference that was not noted deletes nothing and is no error.
void Repository::Impl::settleCredentialCleanup(const QString& reference) {
    auto statement = prepareStatement(db(), "DELETE FROM credential_cleanup WHERE reference=?");
    bindValue(statement, 1, reference);
    stepStatement(statement);
}

Result<bool> Repository::noteCredentialCleanup(const QString& reference) {
    return guardStorage([&] {
        impl().noteCredentialCleanup(reference);
        return true;
    });
}

Result<bool> Repository::settleCredentialCleanup(const QString& reference) {
    return guardStorage([&] {
        impl().settleCredentialCleanup(reference);
        return true;
    });
}

Result<QStringList> Repository::unnamedCredentialEntries() {
    return guardStorage([&] {
        sqlite3* db = impl().db();
        return inTransaction(db, [&] {
            // The ifnull rule must match storedCredentialReference, or a reference still in use
            // would be listed as unnamed. The transaction makes the deletion and the listing see
            // the same printers.
            executeSql(db,
                       "DELETE FROM credential_cleanup WHERE reference IN (SELECT "
                       "ifnull(c.reference,p.id) FROM printers p LEFT JOIN native_credentials c "
                       "ON c.printerId=p.id)");
            auto unnamed =
                prepareStatement(db, "SELECT reference FROM credential_cleanup ORDER BY reference");
            QStringList references;
            while (stepStatement(unnamed)) references.append(columnText(unnamed, 0));
            return references;
        });
    });
}

}  // namespace orv
