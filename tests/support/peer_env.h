#pragma once

#include <QString>

namespace orv::test {

// A value a peer published when CTest started it: $ORV_PEERS_DIR/<fixture>/env holds KEY=VALUE
// lines. Empty when the peer or the key is missing.
QString peerValue(const QString& fixture, const QString& key);

// The source tree, for fixture files under tests/fixtures.
QString sourcePath(const QString& relative);

}  // namespace orv::test
