#pragma once

#include <QString>

namespace orv {

class CredentialStore;
class Repository;

// Removes a printer's credential entry and, once it is gone, settles its clean-up note; false
// when the store could not remove it (the note stays for the next start).
bool removePrinterCredentials(CredentialStore& credentials, Repository& repository,
                              const QString& reference);

// At start-up, before any request is served: removes the noted printer credential entries that no
// stored printer names, which a killed collector left between writing or freeing an entry and
// the database change that follows. Entries it cannot remove wait for the next start.
void removeUnnamedPrinterCredentials(CredentialStore& credentials, Repository& repository);

}  // namespace orv
