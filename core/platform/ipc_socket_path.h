#pragma once

#include <QString>

#include "core/headers/result.h"

namespace orv {

// Where the server of a normalised data directory listens: in the first private runtime directory
// ($XDG_RUNTIME_DIR; else "orv-harborlamp-<uid>" in the temporary directory when it is ours; else
// "orv-harborlamp-runtime" in the user's cache location), made when missing. "local-ownership" when
// none can be had, "endpoint" when the path is too long for a local socket address.
Result<QString> ipcSocketPath(const QString& directory);

// Where a client looks for that server, creating nothing: the first private runtime directory
// holding a socket of that name, else the first one, else the temporary directory's name.
Result<QString> ipcClientSocketPath(const QString& directory);

// Clears the way for a new endpoint: true when nothing is at path or a socket of ours was removed.
// Only a server holding the data directory's lock may call it.
bool removeStaleIpcSocket(const QString& path);

}  // namespace orv
