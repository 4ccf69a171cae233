#pragma once

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

namespace orv::updates {

// Names one running process exactly: the pid together with creationId tells it apart from a later
// process that reuses the pid. pid 0 with empty texts means the process does not exist (any more).
struct ProcessIdentity {
    quint64 pid = 0;
    QString executable;
    QString creationId;

    bool operator==(const ProcessIdentity&) const = default;
};

// A running process of the current user, or the empty identity when it has gone; a process of
// another user, or one whose executable or start cannot be read, is "local-ownership".
Result<ProcessIdentity> identifyProcess(quint64 pid);

// The creationId of the live process that holds the pid now, whichever user runs it; empty when
// none does (an ended one included). A recorded identity whose creationId differs names a process
// that has ended. "local-ownership" when the start cannot be read.
Result<QString> creationIdOf(quint64 pid);

// {"pid": number, "executable": string, "creationId": string}
QJsonObject processIdentityJson(const ProcessIdentity& identity);

}  // namespace orv::updates
