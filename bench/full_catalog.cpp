/*
 * Builds signed catalogues in memory: index-derived releases are wrapped into a compact JSON
 * payload, which is signed with a newly generated key and returned with its envelope, signature
 * and matching trust. makeFullCatalog first looks for the longest list that fits the payload cap
 * and then leaves the signing to signCatalog. Both take their bytes from payloadOf, so the size
 * measured is the size signed. The key is new on each call, so an envelope verifies only against
 * the trust returned with it.
 */
#include "bench/full_catalog.h"

#include <memory>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/build_info.h"
#include "updates/metadata/signed_envelope.h"

namespace orv::bench {

using namespace orv::updates;

// Everything follows from the index, so equal indexes give equal releases: index 3 gives id "r3",
// artifact "ar3", version 1.3.0 and sequence 5. The commit and digest are hashes of the id, which
// gives them the right length (40 and 64 hex digits) without any artifact behind them.
QJsonObject benchRelease(int index) {
    const QByteArray id = "r" + QByteArray::number(index);
    return {
        {"id", QString(id)},
        {"product", "collector"},
        {"target", orv::build_info::target},
        {"channel", "stable"},
        {"version", QString("1.%1.0").arg(index)},
        {"sequence", index + 2},
        {"sourceCommit", QString(QCryptographicHash::hash(id, QCryptographicHash::Sha1).toHex())},
        {"sha256", QString(QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex())},
        {"size", 52428800},
        {"artifactId", QString("a" + id)},
        {"notes", ""},
        {"minAgentVersion", "0.1.0"},
        {"compatibility", QJsonObject{{"minOsVersion", "5.10.0"},
                                      {"runtimeMajor", 6},
                                      {"architecture", orv::build_info::architecture},
                                      {"storageReadMin", 0},
                                      {"storageReadMax", 2},
                                      {"storageWriteVersion", 2}}},
        {"publisherPolicy",
         QJsonObject{{"mode", "qualified"},
                     {"identity", "sha256:" + QString(QCryptographicHash::hash(
                                                          "publisher", QCryptographicHash::Sha256)
                                                          .toHex())}}}};
}

namespace {

// Times are in milliseconds, so the payload expires 24 hours after issuedAt.
QByteArray payloadOf(const QJsonArray& releases, qint64 issuedAt) {
    return QJsonDocument(QJsonObject{{"sequence", 5},
                                     {"issuedAt", issuedAt},
                                     {"expiresAt", issuedAt + 86400000},
                                     {"releases", releases},
                                     {"withdrawn", QJsonArray()}})
        .toJson(QJsonDocument::Compact);
}

}  // namespace

FullCatalog makeFullCatalog(const QString& origin, qint64 issuedAt) {
    QJsonArray releases;
    QJsonArray fitting;
    // The exit is the first list over the cap; fitting stays one release behind it. A payload of
    // exactly kMaxPayloadBytes is still kept.
    for (int i = 0;; ++i) {
        releases.append(benchRelease(i));
        if (payloadOf(releases, issuedAt).size() > kMaxPayloadBytes) break;
        fitting = releases;
    }
    return signCatalog(origin, issuedAt, fitting);
}

FullCatalog signCatalog(const QString& origin, qint64 issuedAt, const QJsonArray& releases) {
    FullCatalog fixture;
    const QByteArray payload = payloadOf(releases, issuedAt);
    fixture.releases = static_cast<int>(releases.size());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    fixture.payload = payload;
    // The signature covers the label and the payload, while the envelope carries only the payload:
    // a verifier has to put the label in front again.
    fixture.message = QByteArray(kCatalogLabel.data(), kCatalogLabel.size()) + payload;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    // An Ed25519 signature is 64 bytes; length gives the buffer size on entry and the bytes
    // written on return.
    size_t length = 64;
    fixture.signature.resize(64);
    // Ed25519 takes no separate digest, hence the null, and signs the whole message in one call.
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(fixture.signature.data()),
                   &length, reinterpret_cast<const unsigned char*>(fixture.message.constData()),
                   static_cast<size_t>(fixture.message.size()));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* pem = nullptr;
    // pem points into memory owned by the BIO and has no terminator, so it is copied by size
    // before the BIO goes.
    const long pemSize = BIO_get_mem_data(bio.get(), &pem);
    fixture.publicPem = QByteArray(pem, static_cast<qsizetype>(pemSize));
    fixture.trust = {
        1, origin,
        QJsonArray{QJsonObject{{"id", "k1"}, {"publicKeyPem", QString(fixture.publicPem)}}}};
    fixture.envelope =
        QJsonDocument(QJsonObject{{"keyId", "k1"},
                                  {"payloadBase64", QString(payload.toBase64())},
                                  {"signatureBase64", QString(fixture.signature.toBase64())}})
            .toJson(QJsonDocument::Compact);
    return fixture;
}

}  // namespace orv::bench
