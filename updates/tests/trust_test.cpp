/*
 * Checks which signed envelopes, trust documents and chains of trust transitions the update
 * library accepts. Key pairs are made once for the suite, and a separate peer helper does the
 * signing, so the library's verification is tested against signatures it did not make. Most tests
 * start from an input that passes and change one property of it. The transition test also follows
 * a trust through several generations, each of which decides who may sign the next.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "core/tests/json_helpers.h"
#include "updates/metadata/field_rules.h"
#include "updates/metadata/signed_envelope.h"
#include "updates/metadata/trust.h"
#include "updates/tests/metadata_peer.h"

namespace {

using namespace orv::updates;
using orv::test::compact;
using orv::test::PeerKey;
using orv::test::trustJson;
using orv::test::trustOf;

class TrustTest : public ::testing::Test {
public:
    // Made once and only read by the tests. The index is one below the id: keys_[0] is k1.
    static void SetUpTestSuite() { keys_ = orv::test::makeKeys({"k1", "k2", "k3", "k4"}); }
    static void TearDownTestSuite() { keys_.clear(); }

protected:
    // The tests index keys_ up to 3, so a failed key generation has to stop them here.
    void SetUp() override { ASSERT_EQ(keys_.size(), 4); }

    // True only when the verified payload comes back as exactly {}, so callers must sign that
    // text. A rejection arrives as Invalid and becomes false; another exception type would escape
    // and fail the test.
    static bool verifies(const QJsonObject& envelope, const Trust& trust,
                         QByteArrayView label = kCatalogLabel) {
        try {
            return verifyEnvelope(compact(envelope), trust, label) == "{}";
        } catch (const Invalid&) {
            return false;
        }
    }

    // Returns a transition envelope as bytes: the payload is the next trust, made of the given
    // keys and generation, and the signer need not be one of those keys.
    static QByteArray step(const QList<PeerKey>& keys, qint64 generation, const PeerKey& signer) {
        return compact(
            orv::test::metadataPeer(
                QJsonObject{{"op", "sign"},
                            {"label", "transition"},
                            {"signer", signer.signer()},
                            {"payload", QString::fromUtf8(compact(trustJson(keys, generation)))}})
                .toObject()
                .value("envelope")
                .toObject());
    }

    static inline QList<PeerKey> keys_;
};

TEST_F(TrustTest, EnvelopesVerifyOnlyInTheirExactForm) {
    const Trust trust = trustOf({keys_[0], keys_[1]}, 1);
    const QJsonObject envelope = orv::test::peerEnvelope("catalog", keys_[0], "{}");
    ASSERT_TRUE(verifies(envelope, trust));
    // The same signature fails under another label, so a catalogue envelope cannot be used as a
    // transition.
    EXPECT_FALSE(verifies(envelope, trust, kTransitionLabel));
    EXPECT_FALSE(verifies(orv::test::patched(envelope, {{"extra", 1}}), trust));
    EXPECT_FALSE(verifies(orv::test::without(envelope, "signatureBase64"), trust));
    // Signed by k1 but claiming k2, a key of the same trust.
    EXPECT_FALSE(verifies(orv::test::patched(envelope, {{"keyId", "k2"}}), trust));
    const QByteArray signature =
        QByteArray::fromBase64(envelope.value("signatureBase64").toString().toLatin1());
    // One signature is cut to 63 bytes and the other has one byte added to the end of a valid
    // signature.
    for (const QByteArray& wrongSize : {signature.left(63), signature + 'x'}) {
        EXPECT_FALSE(verifies(
            orv::test::patched(envelope, {{"signatureBase64", QString(wrongSize.toBase64())}}),
            trust));
    }
    // The payload is replaced while the signature made for {} stays.
    EXPECT_FALSE(verifies(orv::test::patched(envelope, {{"payloadBase64", ""}}), trust));
    EXPECT_FALSE(verifies(orv::test::peerEnvelope("payload-only", keys_[0], "{}"), trust));
    EXPECT_FALSE(verifies(orv::test::peerEnvelope("catalog-without-nul", keys_[0], "{}"), trust));
}

TEST_F(TrustTest, TrustRules) {
    const QJsonObject base = trustJson({keys_[0]}, 3);
    const auto withOrigin = [&](const char* origin) {
        return orv::test::patched(base, {{"origin", origin}});
    };
    // The ids k0 to k15 are distinct but share four PEM texts, so the accepted case also shows
    // that key material may repeat under different ids.
    QJsonArray sixteen;
    for (int i = 0; i < 16; ++i) {
        sixteen.append(
            QJsonObject{{"id", QString("k%1").arg(i)}, {"publicKeyPem", keys_[i % 4].publicPem}});
    }
    QJsonArray seventeenKeys = sixteen;
    // k99 is not among k0 to k15, so the count is the only rule this breaks.
    seventeenKeys.append(QJsonObject{{"id", "k99"}, {"publicKeyPem", keys_[0].publicPem}});
    // Text before the PEM block is skipped by the reader, so both are the same valid key.
    const auto padded = [&](qsizetype size) {
        // Filler, one newline and the PEM add up to size. With a PEM of 113 characters, 1024 needs
        // 1024 - 113 - 1 = 910 filler characters.
        return QString(size - keys_[0].publicPem.size() - 1, 'x') + "\n" + keys_[0].publicPem;
    };
    const auto rsa = orv::test::makeKeys({"r"}, "rsa");
    ASSERT_EQ(rsa.size(), 1);

    struct Case {
        const char* name;
        QJsonObject trust;
        bool valid;
    };
    // An origin has to be in its one exact form: port 8443 is kept, but 443, the default for
    // https, must be left out, and so must a lone trailing slash. The repeated id carries a
    // different key, so the id alone is refused.
    const Case cases[] = {
        {"base", base, true},
        {"port 8443", withOrigin("https://updates.example.test:8443"), true},
        {"port 443", withOrigin("https://updates.example.test:443"), false},
        {"http", withOrigin("http://updates.example.test"), false},
        {"user info", withOrigin("https://me@updates.example.test"), false},
        {"path /", withOrigin("https://updates.example.test/"), false},
        {"path", withOrigin("https://updates.example.test/api"), false},
        {"query", withOrigin("https://updates.example.test?a=1"), false},
        {"fragment", withOrigin("https://updates.example.test#a"), false},
        {"upper-case host", withOrigin("https://Updates.example.test"), false},
        {"upper-case scheme", withOrigin("HTTPS://updates.example.test"), false},
        {"no host", withOrigin("https://"), false},
        {"blank", withOrigin(" https://updates.example.test"), false},
        {"generation 2^53", orv::test::patched(base, {{"generation", 9007199254740992.0}}), false},
        {"generation text", orv::test::patched(base, {{"generation", "3"}}), false},
        {"extra member", orv::test::patched(base, {{"extra", true}}), false},
        {"no keys", orv::test::patched(base, {{"keys", QJsonArray()}}), false},
        {"16 keys", orv::test::patched(base, {{"keys", sixteen}}), true},
        {"17 keys", orv::test::patched(base, {{"keys", seventeenKeys}}), false},
        {"same id twice", trustJson({keys_[0], PeerKey{"k1", "", keys_[1].publicPem}}, 3), false},
        {"pem of 1024", trustJson({PeerKey{"k1", "", padded(1024)}}, 3), true},
        {"pem of 1025", trustJson({PeerKey{"k1", "", padded(1025)}}, 3), false},
        {"rsa key", trustJson({keys_[0], rsa[0]}, 3), false},
        {"bad id", trustJson({PeerKey{"k 1", "", keys_[0].publicPem}}, 3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(readTrust(c.trust).ok(), c.valid) << c.name;
    // Re-read from its JSON form, a trust is the same.
    const Trust trust = trustOf({keys_[0], keys_[1]}, 9007199254740991);
    // This generation is 2^53 - 1, one below the refused value in the table, and it must survive
    // the conversion to JSON unchanged.
    EXPECT_EQ(trustToJson(trust), trustJson({keys_[0], keys_[1]}, 9007199254740991));
    // No envelope verifies under a trust that itself fails the rules.
    Trust withRsa = trust;
    // The envelope is signed by k1, which this trust still holds, so the refusal comes from the
    // added RSA key.
    withRsa.keys.append(QJsonObject{{"id", "r"}, {"publicKeyPem", rsa[0].publicPem}});
    EXPECT_FALSE(verifies(orv::test::peerEnvelope("catalog", keys_[0], "{}"), withRsa));
}

TEST_F(TrustTest, EachTransitionVerifiesUnderTheTrustBeforeIt) {
    const Trust current = trustOf({keys_[0]}, 4);
    // k1 signs 5 = {k1, k2}; only k2, unknown to generation 4, signs 6 = {k2, k3}; k3 signs 7.
    const QByteArray to5 = step({keys_[0], keys_[1]}, 5, keys_[0]);
    // Each step keeps one key of the trust before it: k1 into 5, k2 into 6 and k3 into 7.
    const QByteArray to6 = step({keys_[1], keys_[2]}, 6, keys_[1]);
    const QByteArray to7 = step({keys_[2]}, 7, keys_[2]);
    const QByteArray chain = "{\"transitions\":[" + to5 + "," + to6 + "," + to7 + "]}";
    auto result = applyTrustTransitions(chain, current);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(trustToJson(result.value()), trustJson({keys_[2]}, 7));
    // The envelope that passes inside the chain fails directly against generation 4, so
    // transitions must be applied in order.
    EXPECT_FALSE(verifyTrustTransition(to6, current).ok());

    // An empty list is a success that leaves the trust as it was, and white space in the response
    // does not matter.
    auto unchanged = applyTrustTransitions("{ \"transitions\" : [ ] }", current);
    ASSERT_TRUE(unchanged.ok());
    EXPECT_EQ(trustToJson(unchanged.value()), trustToJson(current));

    // A kept key counts by id and key bytes: a re-laid PEM of k1 keeps it, k1's key under
    // another id does not.
    QString relaid = keys_[0].publicPem;
    // Changes the line endings, and so the PEM text, but not the key it encodes.
    relaid.replace("\n", "\r\n");
    EXPECT_TRUE(
        verifyTrustTransition(step({PeerKey{"k1", "", relaid}}, 5, keys_[0]), current).ok());
    EXPECT_FALSE(
        verifyTrustTransition(step({PeerKey{"k9", "", keys_[0].publicPem}}, 5, keys_[0]), current)
            .ok());

    // Signer, generation and kept key are as in an accepted step, which leaves the upper-case host
    // as the reason for refusal.
    const QByteArray to5Case = compact(orv::test::peerEnvelope(
        "transition", keys_[0], compact(trustJson({keys_[0]}, 5, "https://UPDATES.example.test"))));
    EXPECT_FALSE(verifyTrustTransition(to5Case, current).ok());
    // An element given as the envelope's text rather than as an object.
    EXPECT_FALSE(
        applyTrustTransitions(
            compact(QJsonObject{{"transitions", QJsonArray{QString::fromUtf8(to5)}}}), current)
            .ok());
    // The response must hold an array under transitions and no other member.
    EXPECT_FALSE(applyTrustTransitions("{\"transitions\":{}}", current).ok());
    EXPECT_FALSE(applyTrustTransitions("{\"transitions\":[],\"more\":1}", current).ok());
}

}  // namespace
