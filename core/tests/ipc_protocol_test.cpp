/*
 * Exercises the framing, nonce, proof and request-checking functions of the local protocol
 * directly, without a socket or a server. Small helpers build frames byte by byte, so decoder and
 * encoder can be held against bytes that neither of them produced, and the proof is compared with
 * the output of the `openssl` program. The decoder keeps state between `feed` calls, so a case
 * that needs a clean start builds its own decoder or calls `reset`. Refusals are checked both by
 * `ok()` being false and, in several tests, by the one shared `ipcProtocolError()` value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include "core/ipc_protocol.h"

namespace {

using orv::Error;
using orv::IpcFrameDecoder;

// Built apart from `encodeIpcFrame`, so a test can announce a length that has no payload or that
// the encoder would refuse. The buffer may start uninitialised because the conversion overwrites
// its four bytes: 7 becomes 00 00 00 07.
QByteArray header(quint32 length) {
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(length, bytes.data());
    return bytes;
}

QByteArray frame(const QByteArray& payload) { return header(quint32(payload.size())) + payload; }

// A compact object of exactly the given JSON size.
QJsonObject objectOfSize(qsizetype size) {
    // The empty shell is 8 bytes, so a size of 1048576 leaves 1048568 characters of `x`, each one
    // byte in UTF-8 and never escaped. The size must be at least 8.
    const qsizetype overhead = QByteArray(R"({"a":""})").size();
    return QJsonObject{{"a", QString(size - overhead, u'x')}};
}

TEST(IpcEndpointName, IsPrefixAndFirst32HexOfDirectoryDigest) {
    // The expected names are literals rather than a digest recomputed here, so a change of prefix,
    // hash, text encoding or cut length shows up as a failure.
    EXPECT_EQ(orv::ipcEndpointName("/home/user/.local/share/ORV Harborlamp Native"),
              "orv-harborlamp-native-cd9f33a198bd009978624b74639033e1");
    // UTF-8 bytes, not Latin-1 or UTF-16.
    EXPECT_EQ(orv::ipcEndpointName(QString::fromUtf8("/srv/data/\xc3\xa9")),
              "orv-harborlamp-native-d0d258b139ef5fe99a7b126e71ce97b2");
}

TEST(IpcFrameDecoder, LengthBoundaries) {
    {
        IpcFrameDecoder decoder;
        // The limit of 1048576 applies to the payload alone; the four header bytes come on top of
        // it.
        const auto decoded = decoder.feed(orv::encodeIpcFrame(objectOfSize(1048576)).value());
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded.value().size(), 1);
    }
    // Zero, one more than the limit, and the largest 32-bit value, which would turn into -1 if the
    // length were read as signed.
    for (quint32 length : {0u, 1048577u, 0xffffffffu}) {
        IpcFrameDecoder decoder;
        // Refused as soon as the header is complete, before any payload arrives.
        const auto decoded = decoder.feed(header(length));
        ASSERT_FALSE(decoded.ok()) << length;
        EXPECT_EQ(decoded.error(), orv::ipcProtocolError());
    }
}

TEST(IpcFrameDecoder, ReassemblesFramesSplitAtEveryByte) {
    const QByteArray stream = frame(R"({"a":1})") + frame(R"({"b":[2,3]})");
    // The stream is 26 bytes, 11 for the first frame and 15 for the second. Cuts at 2 and 13 split
    // both headers in the middle, while equal cuts or a cut at either end hand `feed` an empty
    // part, which must be accepted too.
    for (qsizetype first = 0; first <= stream.size(); ++first) {
        for (qsizetype second = first; second <= stream.size(); ++second) {
            IpcFrameDecoder decoder;
            QJsonArray all;
            for (const QByteArray& part :
                 {stream.left(first), stream.mid(first, second - first), stream.mid(second)}) {
                const auto decoded = decoder.feed(part);
                ASSERT_TRUE(decoded.ok());
                // An object comes out of the call that completes its frame, so the three results
                // have to be gathered before they are counted.
                for (const auto& value : decoded.value()) all.append(value);
            }
            // Must stop the test on failure, because the next two checks index into the array.
            ASSERT_EQ(all.size(), 2) << first << "," << second;
            EXPECT_EQ(all[0].toObject(), (QJsonObject{{"a", 1}}));
            EXPECT_EQ(all[1].toObject().value("b").toArray().size(), 2);
        }
    }
}

TEST(IpcFrameDecoder, AtMostSixteenFramesPerCallAndFailureSticks) {
    QByteArray sixteen;
    for (int i = 0; i < 16; ++i)
        sixteen += frame(QByteArray(R"({"i":)") + QByteArray::number(i) + "}");
    {
        IpcFrameDecoder decoder;
        // The limit counts completed frames, so a header that announces seven more bytes does not
        // make this call fail.
        const auto decoded = decoder.feed(sixteen + header(7));  // the 17th only begun
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded.value().size(), 16);
        // Exactly the seven bytes announced above, without a header of their own: the decoder must
        // have kept the length from the previous call.
        const auto rest = decoder.feed(R"({"i":7})");
        ASSERT_TRUE(rest.ok());
        EXPECT_EQ(rest.value().size(), 1);
    }
    IpcFrameDecoder decoder;
    // Seventeen complete frames in one call are one too many, and the whole call fails.
    EXPECT_FALSE(decoder.feed(sixteen + frame("{}")).ok());
    // A frame that is fine by itself is still refused, since after a failure the decoder stays
    // failed until `reset`.
    EXPECT_FALSE(decoder.feed(frame("{}")).ok());
    decoder.reset();
    EXPECT_TRUE(decoder.feed(frame("{}")).ok());
}

TEST(IpcFrameDecoder, RefusesPayloadsThatAreNoObject) {
    // The announced lengths are right, so the refusal must come from the content: valid JSON of
    // another type, broken JSON, or an object with something after it.
    for (const char* payload : {"[]", "\"text\"", "1", "{", "{\"a\":}", "null", "{}x"}) {
        IpcFrameDecoder decoder;
        EXPECT_FALSE(decoder.feed(frame(payload)).ok()) << payload;
    }
}

TEST(EncodeIpcFrame, CompactWithBigEndianLengthAndLimit) {
    const auto encoded = orv::encodeIpcFrame(QJsonObject{{"version", 1}, {"type", "x y"}});
    ASSERT_TRUE(encoded.ok());
    // `QJsonObject` keeps its keys sorted, so `type` comes first although it was inserted last.
    // Compact output drops blanks between tokens but must keep the one inside "x y". The payload
    // is 26 bytes, hence the header 00 00 00 1a.
    EXPECT_EQ(encoded.value(), frame(R"({"type":"x y","version":1})"));

    // Same limit as the decoder's, so the encoder does not produce a frame that the other end must
    // refuse for its length.
    EXPECT_TRUE(orv::encodeIpcFrame(objectOfSize(1048576)).ok());
    const auto tooLarge = orv::encodeIpcFrame(objectOfSize(1048577));
    ASSERT_FALSE(tooLarge.ok());
    EXPECT_EQ(tooLarge.error(), orv::ipcProtocolError());
}

TEST(IpcNonce, FreshCanonicalNoncesOnly) {
    const QString a = orv::makeRandomNonce().value();
    const QString b = orv::makeRandomNonce().value();
    // 32 bytes make ten groups of three and one of two, so 11 groups of four characters.
    EXPECT_EQ(a.size(), 44);
    EXPECT_NE(a, b);
    EXPECT_EQ(orv::decodeIpcNonce(a).size(), 32);

    const QString canonical = QByteArray(32, '\x01').toBase64();  // ends in "AQE="
    EXPECT_EQ(orv::decodeIpcNonce(canonical), QByteArray(32, '\x01'));
    QString strayBits = canonical;
    // Two leftover bytes fill 16 of the 18 bits in three characters. `E` is 000100 and `F` is
    // 000101, which differ only in the two spare bits, so a lenient decoder would accept two
    // spellings of one nonce.
    strayBits[42] = u'F';  // same bytes, padding bits set
    // In order: too short, too long, a character outside the alphabet, padding only, 33 bytes that
    // also take 44 characters, and a non-ASCII character with the length still 44. Length of text
    // alone therefore cannot decide.
    for (const QString& bad :
         {canonical.left(43), canonical + "=", strayBits, QString(canonical).replace(0, 1, "*"),
          QString(44, u'='), QString(QByteArray(33, '\x01').toBase64()).left(44),
          QString::fromUtf8("\xc3\xa9") + canonical.mid(1)}) {
        EXPECT_TRUE(orv::decodeIpcNonce(bad).isEmpty()) << bad.toStdString();
    }
}

// Gets a reference value from the `openssl` program, which must be on the path. The message goes
// through a file, closed before the process starts so that its bytes are written out. The
// temporary directory vanishes on return, so the process has to finish first. `-binary` yields the
// raw digest, not hex.
QByteArray opensslHmac(const QByteArray& key, const QByteArray& message) {
    QTemporaryDir dir;
    QFile file(dir.filePath("message"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(message);
    file.close();
    QProcess openssl;
    openssl.start("openssl",
                  {"dgst", "-sha256", "-mac", "HMAC", "-macopt",
                   "hexkey:" + QString::fromLatin1(key.toHex()), "-binary", file.fileName()});
    EXPECT_TRUE(openssl.waitForFinished(10000));
    return openssl.readAllStandardOutput();
}

TEST(IpcProof, MatchesOpensslHmacOverLabelRoleAndNonces) {
    // Starts with a zero byte, so code that treated the key as a C string would give a different
    // digest.
    const QByteArray keyBytes =
        QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const orv::SecureBytes key(keyBytes);
    const QString serverNonce = orv::makeRandomNonce().value();
    const QString clientNonce = orv::makeRandomNonce().value();
    for (const QString role : {"client", "server"}) {
        // The nonces enter as their 32 decoded bytes, not as base64 text, and the server's comes
        // first for both roles.
        const QByteArray message = QByteArray(orv::kIpcProofLabel) + role.toLatin1() + "/" +
                                   orv::decodeIpcNonce(serverNonce) +
                                   orv::decodeIpcNonce(clientNonce);
        const auto proof = orv::ipcProof(key, role, serverNonce, clientNonce);
        ASSERT_TRUE(proof.ok());
        EXPECT_EQ(proof.value().toLatin1(), opensslHmac(keyBytes, message).toBase64())
            << role.toStdString();
        EXPECT_TRUE(orv::verifyIpcProof(key, role, serverNonce, clientNonce, proof.value()));
    }
}

TEST(IpcProof, RefusesOtherRolesNoncesKeysAndBadInputs) {
    const orv::SecureBytes key(QByteArray(32, 'k'));
    const QString serverNonce = orv::makeRandomNonce().value();
    const QString clientNonce = orv::makeRandomNonce().value();
    const QString other = orv::makeRandomNonce().value();
    const QString serverProof = orv::ipcProof(key, "server", serverNonce, clientNonce).value();

    // The role is part of the message, so a server's proof cannot be sent back as a client's.
    EXPECT_FALSE(orv::verifyIpcProof(key, "client", serverNonce, clientNonce, serverProof));
    EXPECT_FALSE(orv::verifyIpcProof(key, "server", other, clientNonce, serverProof));
    EXPECT_FALSE(orv::verifyIpcProof(key, "server", serverNonce, other, serverProof));
    EXPECT_FALSE(orv::verifyIpcProof(orv::SecureBytes(QByteArray(32, 'K')), "server", serverNonce,
                                     clientNonce, serverProof));
    // Without its last character the proof is refused, even though only the padding is gone.
    EXPECT_FALSE(
        orv::verifyIpcProof(key, "server", serverNonce, clientNonce, serverProof.left(43)));

    struct Case {
        orv::SecureBytes key;
        QString role;
        QString serverNonce;
    };
    // Each row spoils one input: a key one byte short or long, a role in the wrong case or empty,
    // a nonce missing its padding.
    const std::vector<Case> bad = {
        {orv::SecureBytes(QByteArray(31, 'k')), "client", serverNonce},
        {orv::SecureBytes(QByteArray(33, 'k')), "client", serverNonce},
        {key, "Client", serverNonce},
        {key, "", serverNonce},
        {key, "client", serverNonce.left(43)},
    };
    for (const auto& c : bad) {
        const auto proof = orv::ipcProof(c.key, c.role, c.serverNonce, clientNonce);
        ASSERT_FALSE(proof.ok()) << c.role.toStdString();
        EXPECT_EQ(proof.error(), orv::ipcProtocolError());
    }
}

QJsonObject parse(const char* text) { return QJsonDocument::fromJson(text).object(); }

TEST(ValidateIpcRequest, AcceptsOnlyWellFormedIncreasingRequests) {
    struct Case {
        const char* request;
        qint64 previous;
        bool valid;
    };
    // `previous` is the last id seen, and the new one must be greater, so 5 after 5 fails as well
    // as 4 after 5. JSON has no separate integer type, which is why 2.0 passes and 1.5 does not.
    // The highest id is 2^53 - 1, since above 2^53 a double no longer holds each integer exactly.
    // An unknown key is refused just like a missing one.
    const std::vector<Case> cases = {
        {R"({"version":1,"id":1,"method":"a","params":{}})", 0, true},
        {R"({"version":1,"id":7,"method":"printers.list","params":{"x":[1]}})", 6, true},
        {R"({"version":1.0,"id":2.0,"method":"a","params":{}})", 0, true},
        {R"({"version":1,"id":9007199254740991,"method":"a","params":{}})", 0, true},
        {R"({"version":1,"id":1,"method":"a","params":{},"extra":1})", 0, false},
        {R"({"version":1,"id":1,"method":"a"})", 0, false},
        {R"({"version":2,"id":1,"method":"a","params":{}})", 0, false},
        {R"({"version":"1","id":1,"method":"a","params":{}})", 0, false},
        {R"({"version":1,"id":1.5,"method":"a","params":{}})", 0, false},
        {R"({"version":1,"id":"2","method":"a","params":{}})", 0, false},
        {R"({"version":1,"id":5,"method":"a","params":{}})", 5, false},
        {R"({"version":1,"id":4,"method":"a","params":{}})", 5, false},
        {R"({"version":1,"id":0,"method":"a","params":{}})", 0, false},
        {R"({"version":1,"id":-3,"method":"a","params":{}})", 0, false},
        {R"({"version":1,"id":9007199254740992,"method":"a","params":{}})", 0, false},
        {R"({"version":1,"id":1e300,"method":"a","params":{}})", 0, false},
        {R"({"version":1,"id":1,"method":"Status","params":{}})", 0, false},
        {R"({"version":1,"id":1,"method":"","params":{}})", 0, false},
        {R"({"version":1,"id":1,"method":"9a","params":{}})", 0, false},
        {R"({"version":1,"id":1,"method":"a-b","params":{}})", 0, false},
        {R"({"version":1,"id":1,"method":7,"params":{}})", 0, false},
        {R"({"version":1,"id":1,"method":"a","params":[]})", 0, false},
        {R"({"version":1,"id":1,"method":"a","params":null})", 0, false},
    };
    for (const auto& c : cases) {
        const QJsonObject request = parse(c.request);
        const auto validated = orv::validateIpcRequest(request, c.previous);
        EXPECT_EQ(validated.ok(), c.valid) << c.request;
        if (validated.ok()) {
            EXPECT_EQ(validated.value(), request);
        } else {
            EXPECT_EQ(validated.error(), orv::ipcProtocolError());
        }
    }
    // One lowercase letter plus 63 more characters makes 64, the longest name allowed. Capitals
    // are accepted after the first position only, as the refused "Status" above shows.
    const QString longest = "a" + QString(63, u'Z');
    for (const QString& method : {longest, longest + "Z"}) {
        const QJsonObject request{
            {"version", 1}, {"id", 1}, {"method", method}, {"params", QJsonObject()}};
        EXPECT_EQ(orv::validateIpcRequest(request, 0).ok(), method.size() == 64);
    }
}

TEST(IpcDeadlines, ProductValuesAreThirtySeconds) {
    using namespace std::chrono_literals;
    EXPECT_EQ(orv::IpcDeadlines{}.handshake, 30s);
    EXPECT_EQ(orv::IpcDeadlines{}.request, 30s);
}

}  // namespace
