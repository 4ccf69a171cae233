#pragma once

#include <QString>

#include "core/result.h"

namespace orv {

// The private runtime directory of the effective user: $XDG_RUNTIME_DIR when it is absolute and
// private, else "orv-harborlamp-<uid>" in the temporary directory, made private when missing and
// refused when someone else made it.
Result<QString> privateRuntimeDirectory();

// Where the endpoint of a normalised data directory lives; the server and every client use it.
// "local-ownership" when no private runtime directory exists, "endpoint" when the path is too long
// for a local socket address.
Result<QString> ipcSocketPath(const QString& directory);

// Clears the way for a new endpoint: true when nothing is at path or a socket of ours was removed.
// Only a server holding the data directory's lock may call it.
bool removeStaleIpcSocket(const QString& path);

}  // namespace orv
