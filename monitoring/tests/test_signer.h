#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace orv::test {

// A throw-away Ed25519 key made with the openssl command-line tool, which also signs: the
// signatures come from an implementation other than the one under test.
class TestSigner {
public:
    // Makes the key inside directory (which must exist); algorithm is an openssl genpkey name.
    explicit TestSigner(const QString& directory, const QString& algorithm = "ed25519");

    bool valid() const { return !publicKeyPem_.isEmpty(); }
    const QString& publicKeyPem() const { return publicKeyPem_; }
    QByteArray sign(const QByteArray& message) const;

private:
    QString directory_;
    QString keyPath_;
    QString publicKeyPem_;
};

// {"keyId", "payload", "signature"} carrying payload, signed by signer.
QJsonObject signedEnvelope(const TestSigner& signer, const QString& keyId,
                           const QByteArray& payload);

// A small valid catalogue: the fallback profile and one Pantum model.
QJsonObject smallSupportCatalog(int revision);
QByteArray compactJson(const QJsonObject& object);

}  // namespace orv::test
