#pragma once

#include <QString>

namespace orv {

// Report and usage workspaces are private directories in the temporary location, named after the
// kind and the process that made them, so that a later start can tell leftovers from live ones.
// The QTemporaryDir template of a new workspace of that kind ("report" or "usage").
QString reportWorkspaceTemplate(const char* kind);

// Removes the workspaces that a killed collector of this user left behind: only directories of
// the workspace name pattern, owned by us, open to nobody else, whose process is gone. Answers how
// many went; a failure leaves the rest as it was.
int removeLeftoverReportWorkspaces();

}  // namespace orv
