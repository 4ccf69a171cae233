// The installation's support identity: the key kept in the credential store and the signed
// proof of a printer access request, checked from outside with Python's cryptography.
#include "cloud/support/support_identity.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "storage/cloud_store.h"
#include "tests/support/manual_clock.h"

namespace {

using orv::Error;
using orv::SecureBytes;

// The real file backend, counting what reaches it; with persistence off it keeps nothing, as a
// store that can hold secrets only for the session.
class WatchedBackend final : public orv::SecretBackend {
public:
    explicit WatchedBackend(std::shared_ptr<orv::SecretBackend> inner) : inner_(std::move(inner)) {}
    orv::Result<bool> write(const QString& name, const SecureBytes& bytes) override {
        // Counted before the outcome is known, so refused and failed calls count too, and an
        // unchanged number means the backend was not touched at all.
        ++calls;
        // Persistence off stops writes alone; reads and removals still reach the inner backend.
        if (!persistent) return orv::secureStoreUnavailableError();
        return inner_->write(name, bytes);
    }
    orv::Result<SecureBytes> read(const QString& name) override {
        ++calls;
        return inner_->read(name);
    }
    orv::Result<bool> remove(const QString& name) override {
        ++calls;
        return inner_->remove(name);
    }
    int calls = 0;
    bool persistent = true;

private:
    std::shared_ptr<orv::SecretBackend> inner_;
};

// Which of the messages the signature verifies, by Python's cryptography.
QList<bool> verifiedByPython(const QString& publicKey, const QString& signature,
                             const QList<QByteArray>& messages) {
    // The messages travel as JSON strings and Python encodes them back to UTF-8, so they must be
    // valid UTF-8 for the verified bytes to equal the given ones.
    QJsonArray texts;
    for (const QByteArray& message : messages) texts.append(QString::fromUtf8(message));
    const QByteArray input =
        QJsonDocument(
            QJsonObject{{"publicKey", publicKey}, {"signature", signature}, {"messages", texts}})
            .toJson(QJsonDocument::Compact);
    QProcess python;
    // The script is passed as an argument, which leaves standard input free for the data. It
    // catches a signature mismatch and nothing else; a malformed key, for instance, ends it with a
    // non-zero exit code.
    python.start("/usr/bin/python3", {"-c", R"(
import base64, json, sys
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
given = json.load(sys.stdin)
key = Ed25519PublicKey.from_public_bytes(base64.b64decode(given["publicKey"]))
answers = []
for message in given["messages"]:
    try:
        key.verify(base64.b64decode(given["signature"]), message.encode())
        answers.append(True)
    except InvalidSignature:
        answers.append(False)
print(json.dumps(answers))
)"});
    python.write(input);
    // The script reads its input to the end, so without this it would wait until the timeout
    // below.
    python.closeWriteChannel();
    EXPECT_TRUE(python.waitForFinished(30000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().constData();
    QList<bool> answers;
    // Output that is not a JSON array yields an empty list, which then differs from what the
    // callers expect.
    for (const QJsonValue& answer : QJsonDocument::fromJson(python.readAllStandardOutput()).array())
        answers.append(answer.toBool());
    return answers;
}

// The signature covers exact bytes, so the text has to be built without whitespace, as in
// ["srv-1","c1"].
QByteArray compact(const QJsonArray& values) {
    return QJsonDocument(values).toJson(QJsonDocument::Compact);
}

class SupportIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend = std::make_shared<WatchedBackend>(orv::makeProtectedFileBackend(
            scratch.filePath("credentials"), scratch.filePath("credential-key")));
        credentials =
            std::make_unique<orv::CredentialStore>(scratch.filePath("credentials"), backend);
        identity = std::make_unique<orv::SupportIdentity>(cloud, *credentials, clock.clock());
    }
    QString secretName() const { return "support_identity_" + orv::unwrap(cloud.installationId()); }

    QTemporaryDir scratch;
    // Opened from a path inside scratch, so scratch must be declared before it.
    orv::CloudStore cloud{scratch.filePath("cloud.sqlite")};
    std::shared_ptr<WatchedBackend> backend;
    std::unique_ptr<orv::CredentialStore> credentials;
    // Stands still until a test advances it, which lets a test compute the exact issuedAt of a
    // proof.
    orv::test::ManualClock clock{
        QDateTime::fromString("2026-03-01T12:00:00.000Z", Qt::ISODateWithMs)};
    std::unique_ptr<orv::SupportIdentity> identity;
};

TEST_F(SupportIdentityTest, MakesTheKeyOnceAndKeepsItPersistently) {
    const orv::Result<QJsonObject> first = identity->identity();
    ASSERT_TRUE(first.ok()) << first.error().message.toStdString();
    const QString publicKey = first.value().value("publicKey").toString();
    // Base64 turns 32 bytes into 11 groups of 4 characters, padding included: 44.
    EXPECT_EQ(publicKey.size(), 44);
    EXPECT_EQ(QByteArray::fromBase64(publicKey.toLatin1()).size(), 32);
    // The public key is the whole answer; nothing of the stored secret comes with it.
    EXPECT_EQ(first.value().keys(), QStringList{"publicKey"});
    EXPECT_EQ(credentials->mode(secretName()), "persistent");
    EXPECT_EQ(orv::unwrap(credentials->read(secretName())).size(), 32u);

    // Taken after the mode and read checks above, whose own backend calls would otherwise blur the
    // comparison.
    const int calls = backend->calls;
    EXPECT_EQ(identity->identity().value(), first.value());
    EXPECT_EQ(backend->calls, calls) << "served from the cache";

    // A new object over the same installation reads the same key back.
    orv::SupportIdentity again(cloud, *credentials, clock.clock());
    EXPECT_EQ(again.identity().value(), first.value());
}

// Both failures are provoked on one identity object. The second error differs from the first,
// which shows that a failed attempt is not cached and the store is consulted again.
TEST_F(SupportIdentityTest, RefusesKeysItCannotKeepOrUse) {
    backend->persistent = false;
    EXPECT_EQ(
        identity->identity().error(),
        (Error{"credentials-unavailable",
               "Collector access identity could not be stored. Contact your administrator."}));
    EXPECT_EQ(credentials->mode(secretName()), "unavailable") << "no secret is left behind";

    backend->persistent = true;
    // One byte short of the 32 a key has. The bad secret is reported as an error rather than
    // quietly replaced by a new key.
    ASSERT_TRUE(credentials->write(secretName(), SecureBytes(QByteArray(31, 'k'))).ok());
    EXPECT_EQ(identity->identity().error(),
              (Error{"invalid-response", "Printer access settings could not be verified"}));
    // signRequest returns a plain object and so reports failure by throwing, where identity()
    // returns a Result.
    EXPECT_THROW(identity->signRequest("srv", QJsonObject{{"requestId", "r1"}}), Error);
}

TEST_F(SupportIdentityTest, SignsTheRequestsIdentifyingFields) {
    const QJsonObject request{{"customerId", "c1"},
                              {"installationId", "i-1"},
                              {"endpoint", "10.0.0.5:161"},
                              {"requestId", "r-1"},
                              {"other", "not signed"}};
    const QJsonObject proof = identity->signRequest("srv-1", request);
    EXPECT_EQ(proof.keys(), (QStringList{"issuedAt", "publicKey", "signature"}));
    const qint64 issuedAt = clock.now().toMSecsSinceEpoch();
    EXPECT_EQ(proof.value("issuedAt"), QJsonValue(issuedAt));
    EXPECT_TRUE(proof.value("issuedAt").isDouble());
    // An Ed25519 signature has 64 bytes, which makes 22 Base64 groups, or 88 characters.
    EXPECT_EQ(proof.value("signature").toString().size(), 88);
    EXPECT_EQ(proof.value("publicKey"), identity->identity().value().value("publicKey"));

    // The signed text is a JSON array, so position alone tells the values apart: server, customer,
    // installation, endpoint, request, time. The request's "other" member has no place in it.
    const QJsonArray signedValues{"srv-1", "c1", "i-1", "10.0.0.5:161", "r-1", issuedAt};
    QList<QByteArray> messages{compact(signedValues)};
    for (qsizetype changed = 0; changed < signedValues.size(); ++changed) {
        QJsonArray other = signedValues;
        // Index 5 is the time, which stays a number and moves by one millisecond; the other five
        // values become "x".
        other[changed] = changed == 5 ? QJsonValue(issuedAt + 1) : QJsonValue("x");
        messages.append(compact(other));
    }
    // The same values with customer and installation exchanged, to show that the order is signed
    // as well.
    QJsonArray swapped = signedValues;
    swapped[1] = signedValues[2];
    swapped[2] = signedValues[1];
    messages.append(compact(swapped));
    messages.append(compact(signedValues) + " ");
    // Nine messages in all: the original, six with one value changed, the swapped one and the one
    // with a trailing space. The signature may fit the first alone.
    QList<bool> expected(messages.size(), false);
    expected[0] = true;
    EXPECT_EQ(verifiedByPython(proof.value("publicKey").toString(),
                               proof.value("signature").toString(), messages),
              expected);

    // Later, over the same request: only the time and the signature change.
    clock.advance(1500);
    const QJsonObject later = identity->signRequest("srv-1", request);
    EXPECT_EQ(later.value("publicKey"), proof.value("publicKey"));
    EXPECT_EQ(later.value("issuedAt"), QJsonValue(issuedAt + 1500));
    EXPECT_NE(later.value("signature"), proof.value("signature"));

    // A grant without a server id, and a request missing a member, sign nulls in their places.
    const QJsonObject unnamed =
        identity->signRequest(QJsonValue(), QJsonObject{{"requestId", "r-2"}});
    const qint64 at = unnamed.value("issuedAt").toInteger();
    // The nulls keep the array at six values, so "r-2" stays in fifth place; leaving out the
    // missing ones would produce a different text and fail here.
    EXPECT_EQ(verifiedByPython(unnamed.value("publicKey").toString(),
                               unnamed.value("signature").toString(),
                               {compact({QJsonValue::Null, QJsonValue::Null, QJsonValue::Null,
                                         QJsonValue::Null, "r-2", at})}),
              QList<bool>{true});
}

}  // namespace
