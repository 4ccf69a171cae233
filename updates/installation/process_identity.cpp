/*
 * Gives a process identity the JSON form that recorded identities are compared with, member by
 * member.
 */
#include "updates/installation/process_identity.h"

namespace orv::updates {

QJsonObject processIdentityJson(const ProcessIdentity& identity) {
    return {{"pid", static_cast<qint64>(identity.pid)},
            {"executable", identity.executable},
            {"creationId", identity.creationId}};
}

}  // namespace orv::updates
