/*
 * Collects the credential reference and latest reading of each listed printer in one call,
 * preparing two statements once and reusing them for every id. The first failing printer stops the
 * loop and its error travels inside the page, beside the printers read before it.
 */
#include <sqlite3.h>

#include "core/headers/guard.h"
#include "core/stored_object.h"
#include "storage/repository_impl.h"

namespace orv {

Result<Repository::PrinterPageReads> Repository::printerPageReads(const QStringList& ids) const {
    return guardStorage([&] {
        sqlite3* db = impl().db();
        auto reference =
            prepareStatement(db, "SELECT reference FROM native_credentials WHERE printerId=?");
        auto latest = prepareStatement(db, "SELECT latest FROM printers WHERE id=?");
        PrinterPageReads page;
        page.printers.reserve(ids.size());
        for (const QString& id : ids) {
            // Each printer fails as its own two reads would, under the same guard.
            Result<ListedPrinter> read = guardStorage([&] {
                ListedPrinter printer;
                // A statement that has been stepped must be reset before it accepts new bindings.
                resetStatement(reference);
                bindValue(reference, 1, id);
                // A printer without a stored reference uses its own id as one, as in
                // credentialReference.
                printer.reference = stepStatement(reference) ? columnText(reference, 0) : id;
                resetStatement(latest);
                bindValue(latest, 1, id);
                // A missing row or a NULL reading leaves latest at its default.
                if (stepStatement(latest) && sqlite3_column_type(latest.get(), 0) != SQLITE_NULL) {
                    printer.latest = parseStoredObject(columnBytes(latest, 0));
                }
                return printer;
            });
            if (!read.ok()) {
                page.failure = read.error();
                break;
            }
            page.printers.append(std::move(read).value());
        }
        return page;
    });
}

}  // namespace orv
