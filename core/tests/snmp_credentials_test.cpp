/*
 * Runs orv::validateSnmpCredentials over tables of credential objects and checks both outcomes:
 * one fixed error for the refused inputs, and the exact object returned for accepted ones. Many
 * cases start from a valid base object with a single member changed or removed, so a failure
 * points at that member. The second argument is the printer's SNMP version, which has to agree
 * with the version inside the credentials.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/snmp_credentials_validator.h"
#include "core/tests/json_helpers.h"

namespace {

using orv::test::object;
using orv::test::patched;
using orv::test::repeated;

// A complete version 3 user that passes as it stands. The spaces around the username and the extra
// community are deliberate input for the second test, where the first are trimmed and the second
// is dropped.
const QJsonObject kUser = object(
    R"({"version":"3","username":" monitor ","securityLevel":"authPriv","authProtocol":"sha256",
        "authKey":"auth-pass","privProtocol":"aes","privKey":"priv-pass","community":"public"})");

TEST(SnmpCredentials, RefusesEveryDefectWithOneError) {
    struct Case {
        QJsonObject credentials;
        const char* printerVersion;
        bool ok;
    };
    const QJsonObject community = object(R"({"version":"2c","community":"public"})");
    // Limits are probed from both sides: a community of 255 characters passes and 256 fails, an
    // authKey of 7 fails and 8 passes. The padded username has 31 letters but 33 characters in all
    // and is refused, while 32 letters pass, so the length is taken before trimming. Version "4"
    // is refused although both sides agree on it.
    const std::vector<Case> cases = {
        {community, "2c", true},
        {community, "1", false},
        {community, "3", false},
        {patched(community, object(R"({"version":"1"})")), "1", true},
        {patched(community, object(R"({"version":"4"})")), "4", false},
        {object(R"({"community":"public"})"), "2c", false},
        {patched(community, {{"community", repeated('c', 255)}}), "2c", true},
        {patched(community, {{"community", repeated('c', 256)}}), "2c", false},
        {patched(community, object(R"({"community":""})")), "2c", false},
        {patched(community, object(R"({"community":12345})")), "2c", false},
        {kUser, "3", true},
        {kUser, "2c", false},
        {patched(kUser, object(R"({"securityLevel":"noAuthNoPriv"})")), "3", false},
        {patched(kUser, object(R"({"securityLevel":"authpriv"})")), "3", false},
        {patched(kUser, object(R"({"authProtocol":"md5"})")), "3", false},
        {patched(kUser, object(R"({"authProtocol":"SHA"})")), "3", false},
        {patched(kUser, object(R"({"authProtocol":"sha"})")), "3", true},
        {patched(kUser, object(R"({"authKey":"1234567"})")), "3", false},
        {patched(kUser, object(R"({"authKey":"12345678"})")), "3", true},
        {patched(kUser, {{"authKey", repeated('k', 256)}}), "3", false},
        {patched(kUser, {{"username", repeated('u', 32)}}), "3", true},
        {patched(kUser, {{"username", " " + repeated('u', 31) + " "}}), "3", false},
        {patched(kUser, object(R"({"username":"   "})")), "3", false},
        {patched(kUser, object(R"({"username":7})")), "3", false},
        {patched(kUser, object(R"({"privProtocol":"des"})")), "3", false},
        {patched(kUser, object(R"({"privProtocol":"AES"})")), "3", false},
        {patched(kUser, object(R"({"privKey":"short"})")), "3", false},
        {orv::test::without(kUser, "privKey"), "3", false},
    };
    for (const Case& c : cases) {
        const auto result = orv::validateSnmpCredentials(c.credentials, c.printerVersion);
        const std::string text =
            QJsonDocument(c.credentials).toJson(QJsonDocument::Compact).toStdString();
        // A mismatch ends the test here, so error() is not read from a result that succeeded.
        ASSERT_EQ(result.ok(), c.ok) << c.printerVersion << " " << text;
        if (!c.ok) {
            EXPECT_EQ(result.error(),
                      (orv::Error{"invalid-input", "Invalid settings or credentials"}))
                << text;
        }
    }
}

TEST(SnmpCredentials, KeepsOnlyTheKeysOfItsVersion) {
    struct Case {
        QJsonObject credentials;
        const char* version;
        QJsonObject stored;
    };
    // The community keeps its spaces while the username loses them. Under authNoPriv the privacy
    // members are dropped without being checked: "des", refused under authPriv above, does not
    // matter here.
    const std::vector<Case> cases = {
        {object(R"({"version":"2c","community":" public ","username":"u","authKey":"12345678"})"),
         "2c", object(R"({"version":"2c","community":" public "})")},
        {kUser, "3", object(R"({"version":"3","username":"monitor","securityLevel":"authPriv",
                    "authProtocol":"sha256","authKey":"auth-pass","privProtocol":"aes",
                    "privKey":"priv-pass"})")},
        {patched(kUser, object(R"({"securityLevel":"authNoPriv","privProtocol":"des"})")), "3",
         object(R"({"version":"3","username":"monitor","securityLevel":"authNoPriv",
                    "authProtocol":"sha256","authKey":"auth-pass"})")},
    };
    for (const Case& c : cases) {
        const auto result = orv::validateSnmpCredentials(c.credentials, c.version);
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result.value(), c.stored);
    }
}

}  // namespace
