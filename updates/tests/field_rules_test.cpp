/*
 * Checks the rules that fields of update metadata must meet, from integers, texts and identifiers
 * to key sets, base64 and public keys. The functions that read, require, parse or decode throw
 * Invalid on bad input, so their cases go through passes, which turns the outcome into a bool. The
 * identifier and digest checks return a bool themselves, and the key conversion answers bad input
 * with an empty result. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <QJsonArray>

#include "core/tests/json_helpers.h"
#include "updates/metadata/field_rules.h"
#include "updates/tests/metadata_peer.h"

namespace {

using namespace orv::updates;
using orv::test::object;

// Catches Invalid alone: another exception type escapes and fails the test, so a case cannot count
// as refused for the wrong reason.
template <typename Read>
bool passes(Read&& read) {
    try {
        read();
        return true;
    } catch (const Invalid&) {
        return false;
    }
}

TEST(FieldRulesTest, IntegersAreFiniteWholeNumbersInRange) {
    struct Case {
        QJsonValue value;
        qint64 minimum;
        qint64 maximum;
        bool passes;
    };
    // Both ends of a range are allowed: 0 passes in 0 to 10, while -1 and 11 fail. The large pair
    // sits at 2^53, where doubles stop holding every whole number: 9007199254740991 is accepted
    // and the next value is refused. Text that looks like a number is not converted.
    const Case cases[] = {
        {5.0, 0, 10, true},
        {QJsonValue(qint64{5}), 0, 10, true},
        {1.5, 0, 10, false},
        {"5", 0, 10, false},
        {-1, 0, 10, false},
        {0, 0, 10, true},
        {11, 0, 10, false},
        {9007199254740991.0, 0, kMaxInteger, true},
        {9007199254740992.0, 0, kMaxInteger, false},
        {std::numeric_limits<double>::infinity(), 0, kMaxInteger, false},
        {QJsonValue(), 0, 10, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(passes([&] { readInteger(c.value, c.minimum, c.maximum); }), c.passes)
            << c.value.toDouble();
    }
    EXPECT_EQ(readInteger(9007199254740991.0, 0, kMaxInteger), 9007199254740991);
}

TEST(FieldRulesTest, TextsAreNonEmptyBoundedAndFreeOfControlCharacters) {
    struct Case {
        QJsonValue value;
        bool passes;
    };
    // The limit of 5 is inclusive, so five letters pass and six fail. Letters outside ASCII are
    // fine, but tab, newline and 0x1f are refused even though the text is short enough.
    const Case cases[] = {
        {QString(5, 'a'), true}, {QString(6, 'a'), false},      {"", false},   {"a\tb", false},
        {"a\nb", false},         {QString(QChar(0x1f)), false}, {"é ü", true}, {5, false},
        {QJsonValue(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(passes([&] { readText(c.value, 5); }), c.passes)
            << c.value.toString().toStdString();
    }
    EXPECT_TRUE(passes([] { readChoice("stable", {"stable", "preview"}); }));
    // Choices are compared with case, so a capital letter is enough to be refused.
    EXPECT_FALSE(passes([] { readChoice("Stable", {"stable", "preview"}); }));
}

TEST(FieldRulesTest, IdentifiersAndDigests) {
    EXPECT_TRUE(isPlainId("op_1-A"));
    EXPECT_TRUE(isPlainId(QString(128, 'a')));
    EXPECT_FALSE(isPlainId(QString(129, 'a')));
    EXPECT_FALSE(isPlainId(""));
    EXPECT_FALSE(isPlainId("../op"));
    EXPECT_FALSE(isPlainId("a b"));
    // A trailing newline needs its own case, because a regular expression ending in $ would also
    // match just before it.
    EXPECT_FALSE(isPlainId("a\n"));
    EXPECT_TRUE(isSha256Hex(QString(64, 'a')));
    EXPECT_FALSE(isSha256Hex(QString(64, 'A')));
    EXPECT_FALSE(isSha256Hex(QString(63, 'a')));
    EXPECT_FALSE(isSha256Hex(QString(64, 'g')));
}

TEST(FieldRulesTest, ExactKeySetsAndObjectTexts) {
    EXPECT_TRUE(passes([] { requireExactKeys(object(R"({"a":1,"b":2})"), {"b", "a"}); }));
    EXPECT_FALSE(passes([] { requireExactKeys(object(R"({"a":1})"), {"a", "b"}); }));
    EXPECT_FALSE(passes([] { requireExactKeys(object(R"({"a":1,"b":2,"c":3})"), {"a", "b"}); }));
    // Two keys are present and two are expected, so comparing counts would not notice that c
    // stands in place of b.
    EXPECT_FALSE(passes([] { requireExactKeys(object(R"({"a":1,"c":2})"), {"a", "b"}); }));
    EXPECT_TRUE(passes([] { parseJsonObject(" {\"a\": 1}\n "); }));
    EXPECT_FALSE(passes([] { parseJsonObject("[1]"); }));
    EXPECT_FALSE(passes([] { parseJsonObject("{\"a\":1} x"); }));
    EXPECT_FALSE(passes([] { parseJsonObject(""); }));
}

TEST(FieldRulesTest, OnlyCanonicalBase64Decodes) {
    // The explicit length keeps the zero byte, at which a plain C string would end.
    const QByteArray bytes("\xfb\xff\x00\x01", 4);  // "+/8AAQ==": both non-URL-safe letters
    ASSERT_EQ(bytes.toBase64(), "+/8AAQ==");
    struct Case {
        QJsonValue value;
        bool passes;
    };
    // A lenient decoder would accept several of these. In the last group, Q is 010000 and R is
    // 010001; only the first two bits belong to the fourth byte, so AQ== and AR== both decode to
    // 00 01. Refusing the second leaves one spelling for each value.
    const Case cases[] = {
        {"+/8AAQ==", true},   {"+/8AAQ==\n", false}, {"+/8A AQ==", false},
        {"-_8AAQ==", false},                        // URL-safe alphabet
        {"+/8AAQ", false},                          // padding removed
        {"+/8AAQ===", false}, {"+/8AAR==", false},  // non-zero unused bits
        {"", false},          {"====", false},       {4, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(passes([&] { decodeCanonicalBase64(c.value, 64); }), c.passes)
            << c.value.toString().toStdString();
    }
    EXPECT_EQ(decodeCanonicalBase64("+/8AAQ==", 4), bytes);
    // The limit counts decoded bytes: four bytes pass with a limit of 4 and fail with 3.
    EXPECT_FALSE(passes([] { decodeCanonicalBase64("+/8AAQ==", 3); }));
    // The text bound comes before decoding: 88 characters hold 64 bytes and a bit more.
    const QString longest = QByteArray(66, 'x').toBase64();
    // Base64 spends four characters on each started group of three bytes, so 64 and 66 bytes both
    // take 22 groups, or 88 characters. Text length cannot tell them apart, and the decoded size
    // has to be checked too. 67 bytes need 92 characters.
    EXPECT_EQ(longest.size(), 88);
    EXPECT_FALSE(passes([&] { decodeCanonicalBase64(longest, 64); }));
    EXPECT_FALSE(
        passes([&] { decodeCanonicalBase64(QString(QByteArray(67, 'x').toBase64()), 64); }));
}

TEST(FieldRulesTest, PublicKeysCompareByTheirDerEncoding) {
    const auto keys = orv::test::makeKeys({"k1", "k2"});
    const auto rsa = orv::test::makeKeys({"r"}, "rsa");
    ASSERT_EQ(keys.size(), 2);
    ASSERT_EQ(rsa.size(), 1);
    const QByteArray der = ed25519PublicKeyDer(keys[0].publicPem);
    // An Ed25519 public key in DER is a 12-byte header followed by the 32 key bytes.
    EXPECT_EQ(der.size(), 44);
    // The same key with its base64 body re-wrapped and CRLF line ends is the same key.
    QString relaid = keys[0].publicPem;
    relaid.replace("\n", "\r\n");
    EXPECT_EQ(ed25519PublicKeyDer(relaid), der);
    EXPECT_NE(ed25519PublicKeyDer(keys[1].publicPem), der);
    // A key of another algorithm, a private key and plain text give an empty result instead of an
    // exception, so callers must test for empty before comparing.
    EXPECT_TRUE(ed25519PublicKeyDer(rsa[0].publicPem).isEmpty());
    EXPECT_TRUE(ed25519PublicKeyDer(keys[0].privatePem).isEmpty());
    EXPECT_TRUE(ed25519PublicKeyDer("not a key").isEmpty());
}

}  // namespace
