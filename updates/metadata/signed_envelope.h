#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include "updates/metadata/trust.h"

namespace orv::updates {

// The domain labels, NUL included: each kind of signed metadata is signed over its own label
// followed by the payload, so a signature of one kind never verifies as the other. The
// distribution server signs with exactly these bytes.
inline constexpr char kCatalogLabelText[] = "harborlamp-update-catalog";
inline constexpr char kTransitionLabelText[] = "harborlamp-update-trust";
inline const QByteArrayView kCatalogLabel{kCatalogLabelText, sizeof kCatalogLabelText};
inline const QByteArrayView kTransitionLabel{kTransitionLabelText, sizeof kTransitionLabelText};

inline constexpr qsizetype kMaxEnvelopeBytes = 360000;
inline constexpr qsizetype kMaxPayloadBytes = 262144;

// The payload of a signed envelope {"keyId", "payloadBase64", "signatureBase64"} once the key of
// `trust` named by "keyId" has verified its Ed25519 signature over label + payload. Throws
// Invalid (library-internal).
QByteArray verifyEnvelope(const QByteArray& envelope, const Trust& trust, QByteArrayView label);

}  // namespace orv::updates
