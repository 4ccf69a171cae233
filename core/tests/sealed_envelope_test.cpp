/*
 * Checks that a JSON payload sealed with AES-GCM opens again only with the same key and unchanged
 * fields. The fixture keeps a 32-byte key and a temporary directory, through which python() hands
 * a script, the key and its input to a separate process, so the format is tested in both
 * directions. The other envelope tests start from identity() and kPayload, change one thing and
 * expect the one shared error. Size limits are searched to the byte, and the Base64 decoder is
 * tested alone with a table.
 */
#include <gtest/gtest.h>

#include <functional>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include "core/sealed_envelope.h"

namespace {

// An independent implementation: Python's cryptography package, building the associated data from
// the identity itself.
const char kPeer[] = R"(
import base64, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode, key_file, data_file = sys.argv[1:4]
key = open(key_file, 'rb').read()
data = json.load(open(data_file, encoding='utf-8'))
ids = ['serverId', 'customerId', 'collectorId', 'keyId', 'batchId']
aad = json.dumps([1] + [data[k] for k in ids], separators=(',', ':'), ensure_ascii=False).encode()
if mode == 'open':
    nonce = base64.b64decode(data['nonce'], validate=True)
    sealed = base64.b64decode(data['ciphertext'], validate=True) + base64.b64decode(data['tag'])
    sys.stdout.buffer.write(AESGCM(key).decrypt(nonce, sealed, aad))
else:
    nonce = bytes(range(12))
    sealed = AESGCM(key).encrypt(nonce, data['plaintext'].encode(), aad)
    envelope = {k: data[k] for k in ['version'] + ids}
    envelope.update(nonce=base64.b64encode(nonce).decode(),
                    ciphertext=base64.b64encode(sealed[:-16]).decode(),
                    tag=base64.b64encode(sealed[-16:]).decode())
    print(json.dumps(envelope))
)";

// Byte i is i * 7 + 3 modulo 256, so a 32-byte key runs 3, 10, 17 up to 220. Keys of 31 and 33
// bytes share their leading bytes with it, which leaves the length as the difference under test.
orv::SecureBytes keyOf(std::size_t size) {
    orv::SecureBytes key;
    for (std::size_t i = 0; i < size; ++i) key.append(QByteArray(1, static_cast<char>(i * 7 + 3)));
    return key;
}

// The quotes, backslash, tab and non-ASCII letters are there for the associated data. Both
// implementations must escape them to the same bytes, or the tag does not verify: the peer writes
// the tab as \t and leaves letters such as ü as plain UTF-8.
QJsonObject identity() {
    return {{"version", 1},
            {"serverId", "srv-1"},
            {"customerId", "c \"quoted\" \\ back\tslash"},
            {"collectorId", QString::fromUtf8("Büro-€-\u65e5")},
            {"keyId", "key-7"},
            {"batchId", "0b5e9a1c-4c1f-4a51-9a43-7e1d2f3a4b5c"}};
}

const QJsonObject kPayload{
    {"readings", QJsonArray{QJsonObject{{"printerId", "p1"}, {"pages", 42}}}},
    {"note", QString::fromUtf8("ünïcode")}};

// Failures share one error value, so a passing check shows that the input was refused but not
// which rule refused it.
bool isInvalid(const orv::Result<QJsonObject>& result) {
    return !result.ok() && result.error() == orv::invalidEnvelopeError();
}

class SealedEnvelopeTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs without its directory.
    void SetUp() override { ASSERT_TRUE(temp_.isValid()); }

    // Returns the raw standard output: the decrypted plaintext for "open", the envelope as JSON
    // text for "seal". The three files have fixed names and are overwritten by each call, so calls
    // within a test must follow one another. EXPECT is used because the ASSERT macros return
    // without a value and do not compile in a function that returns one.
    QByteArray python(const QString& mode, const QJsonObject& data) {
        const QString script = temp_.filePath("peer.py");
        const QString keyFile = temp_.filePath("key");
        const QString dataFile = temp_.filePath("data.json");
        write(script, kPeer);
        write(keyFile, key_.toByteArray());
        write(dataFile, QJsonDocument(data).toJson());
        QProcess process;
        process.start("/usr/bin/python3", {script, mode, keyFile, dataFile});
        EXPECT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
        return process.readAllStandardOutput();
    }

    // The QFile is flushed and closed when it goes out of scope, before python() starts the
    // process that reads it. A failed ASSERT leaves only this function; the caller goes on.
    static void write(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    QTemporaryDir temp_;
    orv::SecureBytes key_ = keyOf(32);
};

TEST_F(SealedEnvelopeTest, AnIndependentImplementationOpensAndSealsTheSameFormat) {
    const auto sealed = orv::sealEnvelope(key_, identity(), kPayload);
    ASSERT_TRUE(sealed.ok());
    const QJsonObject& envelope = sealed.value();
    // Version, five identity fields, nonce, ciphertext and tag make nine. In Base64 the 12-byte
    // nonce takes 16 characters and the 16-byte tag takes 24, two of them padding.
    EXPECT_EQ(envelope.keys().size(), 9);
    EXPECT_EQ(envelope.value("nonce").toString().size(), 16);
    EXPECT_EQ(envelope.value("tag").toString().size(), 24);
    // The peer's output is compared byte for byte, which fixes the plaintext as the compact JSON
    // form of the payload.
    EXPECT_EQ(python("open", envelope), QJsonDocument(kPayload).toJson(QJsonDocument::Compact));

    const auto opened = orv::openEnvelope(key_, envelope);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value(), kPayload);

    // The peer encrypts the extra "plaintext" field but copies only the version and the identity
    // fields into its envelope, so the text does not travel in the clear.
    QJsonObject foreign = identity();
    foreign.insert("plaintext", R"({"from":"python"})");
    const QJsonObject theirs = QJsonDocument::fromJson(python("seal", foreign)).object();
    EXPECT_EQ(orv::openEnvelope(key_, theirs).value(), (QJsonObject{{"from", "python"}}));

    // Authentic, but not an object.
    foreign.insert("plaintext", "[1,2]");
    EXPECT_TRUE(isInvalid(
        orv::openEnvelope(key_, QJsonDocument::fromJson(python("seal", foreign)).object())));
}

TEST_F(SealedEnvelopeTest, AnyChangeToTheEnvelopeOrKeyFailsToOpen) {
    const QJsonObject envelope = orv::sealEnvelope(key_, identity(), kPayload).value();
    // Flips the lowest bit of the last decoded byte and encodes again. The result is still
    // well-formed Base64 of the same length, so it is the authentication that has to refuse it;
    // changing a character of the text could instead hit the padding.
    const auto flipped = [&envelope](const char* field) {
        QByteArray bytes = QByteArray::fromBase64(envelope.value(field).toString().toLatin1());
        bytes[bytes.size() - 1] = static_cast<char>(bytes[bytes.size() - 1] ^ 0x01);
        QJsonObject changed = envelope;
        changed.insert(field, QString::fromLatin1(bytes.toBase64()));
        return changed;
    };
    const auto with = [&envelope](const char* field, const QJsonValue& value) {
        QJsonObject changed = envelope;
        changed.insert(field, value);
        return changed;
    };
    const QString tag = envelope.value("tag").toString();
    struct Case {
        const char* name;
        QJsonObject envelope;
    };
    // The identity cases keep valid values, so they fail because the associated data no longer
    // matches the tag. The tag cases test its form: 16 bytes encode to 22 characters and "==", so
    // left(22) cuts just the padding. QJsonValue() is JSON null, so the last case keeps the nonce
    // key with a null value.
    const Case cases[] = {
        {"ciphertext byte", flipped("ciphertext")},
        {"nonce byte", flipped("nonce")},
        {"tag byte", flipped("tag")},
        {"version as text", with("version", "1")},
        {"version 2", with("version", 2)},
        {"serverId", with("serverId", "srv-2")},
        {"customerId", with("customerId", "c")},
        {"collectorId", with("collectorId", "Buro")},
        {"keyId", with("keyId", "key-8")},
        {"batchId", with("batchId", "0b5e9a1c-4c1f-4a51-9a43-7e1d2f3a4b5d")},
        {"tag without padding", with("tag", tag.left(22))},
        {"tag with a line break", with("tag", tag.left(12) + "\n" + tag.mid(12))},
        {"tag of 15 bytes", with("tag", QString::fromLatin1(QByteArray(15, 'x').toBase64()))},
        {"nonce of 16 bytes", with("nonce", QString::fromLatin1(QByteArray(16, 'x').toBase64()))},
        {"nonce missing", with("nonce", QJsonValue())},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(isInvalid(orv::openEnvelope(key_, c.envelope))) << c.name;
    }
    // Both directions refuse a key one byte too short or too long. The check after the loop uses a
    // key of the right length with other content.
    for (const std::size_t size : {31, 33}) {
        EXPECT_TRUE(isInvalid(orv::openEnvelope(keyOf(size), envelope))) << size;
        EXPECT_TRUE(isInvalid(orv::sealEnvelope(keyOf(size), identity(), kPayload))) << size;
    }
    EXPECT_TRUE(isInvalid(orv::openEnvelope(orv::SecureBytes(QByteArray(32, 'k')), envelope)));
}

TEST_F(SealedEnvelopeTest, IdentitiesFollowTheirRules) {
    const auto with = [](const char* field, const QJsonValue& value) {
        QJsonObject changed = identity();
        changed.insert(field, value);
        return changed;
    };
    QJsonObject missing = identity();
    missing.remove("serverId");
    const QJsonObject cases[] = {
        with("version", "1"),
        with("batchId", QString(201, 'b')),
        with("keyId", ""),
        with("customerId", 5),
        missing,
    };
    // The three functions must agree on a bad identity: no associated data, no envelope, and
    // canSealEnvelope saying so beforehand. The 200-character batchId below is the longest
    // accepted, against 201 in the table.
    for (const QJsonObject& bad : cases) {
        EXPECT_FALSE(orv::envelopeAssociatedData(bad).has_value());
        EXPECT_TRUE(isInvalid(orv::sealEnvelope(key_, bad, kPayload)));
        EXPECT_FALSE(orv::canSealEnvelope(bad, kPayload));
    }
    EXPECT_TRUE(orv::sealEnvelope(key_, with("batchId", QString(200, 'b')), kPayload).ok());
    EXPECT_TRUE(orv::canSealEnvelope(with("batchId", QString(200, 'b')), kPayload));
}

// Key, identity and payload are the same in both calls, so only the nonce can make the ciphertexts
// differ. Under GCM, a nonce used twice with one key exposes the XOR of the two plaintexts.
TEST_F(SealedEnvelopeTest, EverySealDrawsANewNonce) {
    const QJsonObject first = orv::sealEnvelope(key_, identity(), kPayload).value();
    const QJsonObject second = orv::sealEnvelope(key_, identity(), kPayload).value();
    EXPECT_NE(first.value("nonce"), second.value("nonce"));
    EXPECT_NE(first.value("ciphertext"), second.value("ciphertext"));
}

TEST_F(SealedEnvelopeTest, PayloadAndEnvelopeSizesAreLimited) {
    // {"d":"..."} is 8 bytes around the text.
    const auto payloadOf = [](qsizetype compactSize) {
        return QJsonObject{{"d", QString(compactSize - 8, 'a')}};
    };
    // 8388609 is one byte over 8 MiB. 7000000 is below that but is refused as well: Base64 turns
    // three bytes into four characters, which makes 9333336 of ciphertext text, while 6000000
    // bytes make 8000000 and fit.
    EXPECT_TRUE(isInvalid(orv::sealEnvelope(key_, identity(), payloadOf(8388609))));
    EXPECT_TRUE(isInvalid(orv::sealEnvelope(key_, identity(), payloadOf(7000000))));
    const auto fits = orv::sealEnvelope(key_, identity(), payloadOf(6000000));
    ASSERT_TRUE(fits.ok());
    EXPECT_EQ(orv::openEnvelope(key_, fits.value()).value(), payloadOf(6000000));

    // Whether a payload can be sealed at all is told without sealing, to the byte.
    EXPECT_FALSE(orv::canSealEnvelope(identity(), payloadOf(8388609)));
    qsizetype largest = 6000000;
    qsizetype tooLarge = 7000000;
    ASSERT_TRUE(orv::canSealEnvelope(identity(), payloadOf(largest)));
    ASSERT_FALSE(orv::canSealEnvelope(identity(), payloadOf(tooLarge)));
    // Bisects for the boundary. The two ASSERTs above establish what the loop keeps true: largest
    // can be sealed and tooLarge cannot. It first tries 6500000 and ends after about 20 halvings
    // with the two sizes one byte apart, where real sealing must give the same answers.
    while (tooLarge - largest > 1) {
        const qsizetype middle = (largest + tooLarge) / 2;
        (orv::canSealEnvelope(identity(), payloadOf(middle)) ? largest : tooLarge) = middle;
    }
    EXPECT_TRUE(orv::sealEnvelope(key_, identity(), payloadOf(largest)).ok());
    EXPECT_TRUE(isInvalid(orv::sealEnvelope(key_, identity(), payloadOf(tooLarge))));
}

TEST(CanonicalBase64Test, AcceptsOnlyThePaddedCanonicalForm) {
    struct Case {
        QJsonValue value;
        qsizetype length;
        std::optional<QByteArray> expected;
    };
    // A length of -1 accepts a value of any decoded length, while 2 or 3 must match exactly.
    // "aGl=" differs from "aGk=" only in the two bits that padding leaves unused, so a lenient
    // decoder would read "hi" from both. The last text is a multiple of four characters long and
    // otherwise well formed; it is four characters over 8 MiB.
    const Case cases[] = {
        {"aGk=", -1, QByteArray("hi")},
        {"aGk=", 2, QByteArray("hi")},
        {"", -1, QByteArray()},
        {"aGk=", 3, std::nullopt},
        {"aGk", -1, std::nullopt},
        {"aGl=", -1, std::nullopt},
        {"aG k=", -1, std::nullopt},
        {"aGk==", -1, std::nullopt},
        {"aGk=\n", -1, std::nullopt},
        {"aGk-", -1, std::nullopt},
        {QJsonValue(12), -1, std::nullopt},
        {QString(8388612, 'A'), -1, std::nullopt},
    };
    for (const Case& c : cases) {
        // Only the first 12 characters are added to a failure message, because one value is over
        // eight million characters long.
        EXPECT_EQ(orv::decodeCanonicalBase64(c.value, c.length), c.expected)
            << c.value.toString().left(12).toStdString();
    }
}

}  // namespace
