/*
 * Deletes stored printer credentials and then tells the repository that the cleanup is settled,
 * either for one reference or for each entry the repository lists as unnamed.
 */
#include "service/printer_credential_cleanup.h"

#include "core/credential_store.h"
#include "storage/repository.h"

namespace orv {

bool removePrinterCredentials(CredentialStore& credentials, Repository& repository,
                              const QString& reference) {
    // A failed removal returns before settling, so the cleanup is not marked as done.
    if (!credentials.remove(reference).ok()) return false;
    (void)repository.settleCredentialCleanup(reference);
    // Reports the removal alone; the result of settling is ignored.
    return true;
}

void removeUnnamedPrinterCredentials(CredentialStore& credentials, Repository& repository) {
    const Result<QStringList> unnamed = repository.unnamedCredentialEntries();
    if (!unnamed.ok()) return;
    // One failed entry does not stop the rest.
    for (const QString& reference : unnamed.value()) {
        (void)removePrinterCredentials(credentials, repository, reference);
    }
}

}  // namespace orv
