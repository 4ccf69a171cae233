/*
 * Turns a signed catalogue envelope into a VerifiedCatalog and later tells whether that catalogue
 * is still recent. verified() checks the envelope before it parses the payload, then compares
 * times and sequence with the caller's state and goes through the release and withdrawal lists; a
 * violation throws Invalid, which verifyCatalog() turns into an error. The state is only read
 * here, so the caller has to advance it after an acceptance for older catalogues to be refused.
 * isCatalogFresh() works on the accepted result without checking the signature again.
 */
#include "updates/metadata/catalog.h"

#include <QJsonArray>
#include <QSet>

#include "updates/metadata/field_rules.h"
#include "updates/metadata/release_record.h"
#include "updates/metadata/signed_envelope.h"

namespace orv::updates {

namespace {

constexpr qint64 kMaxValidityMs = 604800000;  // 7 days
constexpr qint64 kFreshMs = 900000;           // 15 minutes
constexpr qsizetype kMaxReleases = 1000;
constexpr qsizetype kMaxWithdrawn = 2000;

bool inMetadataRange(qint64 value) { return value >= 0 && value <= kMaxInteger; }

QJsonArray readArray(const QJsonValue& value, qsizetype maximum) {
    if (!value.isArray() || value.toArray().size() > maximum) throw Invalid{};
    return value.toArray();
}

VerifiedCatalog verified(const QByteArray& envelope, const Trust& trust, const CatalogState& state,
                         qint64 nowMs) {
    QByteArray payloadBytes = verifyEnvelope(envelope, trust, kCatalogLabel);
    QJsonObject payload = parseJsonObject(payloadBytes);
    requireExactKeys(payload, {"sequence", "issuedAt", "expiresAt", "releases", "withdrawn"});
    const qint64 sequence = readInteger(payload.value("sequence"), 1, kMaxInteger);
    const qint64 issuedAt = readInteger(payload.value("issuedAt"), 0, kMaxInteger);
    const qint64 expiresAt = readInteger(payload.value("expiresAt"), 0, kMaxInteger);
    // The clock and the state come from the caller and are held to the same range as the payload's
    // integers.
    if (!inMetadataRange(nowMs) || !inMetadataRange(state.highestSequence) ||
        !inMetadataRange(state.lastAcceptedTimeMs)) {
        throw Invalid{};
    }
    // With highestSequence 7, sequence 7 passes and 6 fails. nowMs may equal issuedAt but not
    // expiresAt, and a validity of exactly 604800000 passes.
    if (nowMs < state.lastAcceptedTimeMs || sequence < state.highestSequence || nowMs < issuedAt ||
        nowMs >= expiresAt || issuedAt >= expiresAt || expiresAt - issuedAt > kMaxValidityMs) {
        throw Invalid{};
    }
    QSet<QString> ids;
    for (const QJsonValue& element : readArray(payload.value("releases"), kMaxReleases)) {
        const QJsonObject release = readObject(element);
        validateReleaseRecord(release);
        const QString id = release.value("id").toString();
        if (ids.contains(id)) throw Invalid{};
        ids.insert(id);
    }
    // A separate set: an id may stand in both lists, but not twice in one.
    QSet<QString> withdrawn;
    for (const QJsonValue& element : readArray(payload.value("withdrawn"), kMaxWithdrawn)) {
        const QString id = readPlainId(element);
        if (withdrawn.contains(id)) throw Invalid{};
        withdrawn.insert(id);
    }
    // nowMs is kept as the acceptance time, from which isCatalogFresh() measures.
    return {std::move(payload), std::move(payloadBytes), nowMs, envelope};
}

}  // namespace

Result<VerifiedCatalog> verifyCatalog(const QByteArray& envelope, const Trust& trust,
                                      const CatalogState& state, qint64 nowMs) {
    try {
        return verified(envelope, trust, state, nowMs);
    } catch (const Invalid&) {
        return invalidProtocol();
    }
}

bool isCatalogFresh(const VerifiedCatalog& catalog, const CatalogState& state, qint64 nowMs) {
    // The payload passed verifyCatalog, so its members are integers in range (-1 otherwise).
    const qint64 issuedAt = catalog.payload.value("issuedAt").toInteger(-1);
    const qint64 expiresAt = catalog.payload.value("expiresAt").toInteger(-1);
    const qint64 sequence = catalog.payload.value("sequence").toInteger(-1);
    // The range checks stand before the subtractions, so these cannot overflow. Both ages count:
    // issued at 0 and accepted at 600000, an unexpired catalogue is fresh at 900000 but not at
    // 900001, though accepted only 300001 ms earlier.
    return inMetadataRange(nowMs) && nowMs >= state.lastAcceptedTimeMs &&
           inMetadataRange(catalog.acceptedAtMs) && catalog.acceptedAtMs <= nowMs &&
           nowMs - catalog.acceptedAtMs <= kFreshMs && inMetadataRange(issuedAt) &&
           issuedAt <= nowMs && nowMs - issuedAt <= kFreshMs && nowMs < expiresAt &&
           sequence >= state.highestSequence;
}

}  // namespace orv::updates
