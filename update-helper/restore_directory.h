#pragma once

#include <memory>
#include <vector>

#include <QString>

#include "core/platform/data_directory_lock.h"
#include "update-helper/installation_context.h"

namespace orv::updates {

// The data-directory locks the helper holds in hand-over mode, released in this order.
using HandoverLocks = std::vector<std::unique_ptr<DataDirectoryLock>>;

// Puts a backed-up directory back in place of the live one, which stays beside it as `failed`:
// a copy of the backup is made at `restore` and renamed in. Each step looks at what is present,
// so an interrupted restore continues where it stopped. false when the pair was already restored
// (nothing is written then). A profile is restored only while no collector can start, and ends
// held in hand-over mode. Throws.
bool restoreDirectory(const InstallationContext& context, HandoverLocks& handoverLocks,
                      const QString& backup, const QString& live, const QString& restore,
                      const QString& failed, bool isProfile, const QString& label);

}  // namespace orv::updates
