#pragma once

#include <QList>
#include <QString>

#include "tests/support/update_metadata_peer.h"
#include "updates/metadata/trust.h"

namespace orv::test {

// The trust of trustJson, read by the library.
updates::Trust trustOf(const QList<PeerKey>& keys, qint64 generation,
                       const QString& origin = kTestOrigin);

}  // namespace orv::test
