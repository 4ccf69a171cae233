#pragma once

#include <QString>

#include "core/headers/result.h"
#include "core/secure_bytes.h"

namespace orv {

// The 32-byte installation key of the local protocol, kept in the credential store under the data
// directory's "ipc-credentials". Only the collector's server creates it (create true); a key the
// store could keep only for this session is refused, because no other program could read it.
Result<SecureBytes> loadIpcKey(const QString& directory, bool create);

}  // namespace orv
