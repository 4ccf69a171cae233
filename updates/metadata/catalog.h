#pragma once

#include <QByteArray>
#include <QJsonObject>

#include "core/headers/result.h"
#include "updates/metadata/trust.h"

namespace orv::updates {

// The payload of a catalogue envelope: {"sequence", "issuedAt", "expiresAt", "releases",
// "withdrawn"}, times in milliseconds since the epoch.
using UpdateCatalog = QJsonObject;

// A channel's anti-replay record: the last accepted catalogue's sequence and acceptance time
// (both 0 before any).
struct CatalogState {
    qint64 highestSequence = 0;
    qint64 lastAcceptedTimeMs = 0;
};

struct VerifiedCatalog {
    UpdateCatalog payload;
    QByteArray payloadBytes;  // exactly as signed
    qint64 acceptedAtMs = 0;
    QByteArray envelope;  // exactly as received, for the update helper
};

// The catalogue of a signed envelope under `trust` at `nowMs`, refused when older than the
// channel's last one, not yet issued, expired or valid for more than 7 days. The same sequence
// as the last accepted is accepted again.
Result<VerifiedCatalog> verifyCatalog(const QByteArray& envelope, const Trust& trust,
                                      const CatalogState& state, qint64 nowMs);

// Whether an accepted catalogue may still authorise an approval or a download: issued and
// accepted within the last 15 minutes, unexpired, not behind the channel. Never fails.
bool isCatalogFresh(const VerifiedCatalog& catalog, const CatalogState& state, qint64 nowMs);

}  // namespace orv::updates
