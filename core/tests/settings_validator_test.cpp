/*
 * Feeds JSON objects to orv::normalizeSettings and compares the outcome with the object to be
 * stored, or with the one error that refusals share. The table holds the edges of the ranges: 15
 * to 3600 seconds, 0 to 100 percent, and ports from 1024.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/settings_validator.h"
#include "core/tests/json_helpers.h"

namespace {

using orv::test::object;

TEST(Settings, NormalisesOrRefuses) {
    struct Case {
        const char* input;
        const char* stored;  // nullptr when refused
    };
    // Null depends on the key: webEnabled null is stored as false, while webPort or background
    // null is refused. Optional keys that are absent stay absent, and the unknown key "theme" is
    // dropped without an error. Values are not converted between types, so "1800", 1 for a flag
    // and "false" all fail.
    const std::vector<Case> cases = {
        {R"({"intervalSeconds":14,"lowTonerPercent":20})", nullptr},
        {R"({"intervalSeconds":3601,"lowTonerPercent":20})", nullptr},
        {R"({"intervalSeconds":15,"lowTonerPercent":0})",
         R"({"intervalSeconds":15,"lowTonerPercent":0})"},
        {R"({"intervalSeconds":3600,"lowTonerPercent":100})",
         R"({"intervalSeconds":3600,"lowTonerPercent":100})"},
        {R"({"intervalSeconds":"1800","lowTonerPercent":20})", nullptr},
        {R"({"lowTonerPercent":20})", nullptr},
        {R"({"intervalSeconds":1800,"lowTonerPercent":20.5})", nullptr},
        {R"({"intervalSeconds":1800,"lowTonerPercent":101})", nullptr},
        {R"({"intervalSeconds":1800,"lowTonerPercent":20,"webPort":1023})", nullptr},
        {R"({"intervalSeconds":1800,"lowTonerPercent":20,"webPort":1024})",
         R"({"intervalSeconds":1800,"lowTonerPercent":20,"webPort":1024})"},
        {R"({"intervalSeconds":1800,"lowTonerPercent":20,"webPort":null})", nullptr},
        {R"({"intervalSeconds":1800,"lowTonerPercent":20,"webEnabled":null})",
         R"({"intervalSeconds":1800,"lowTonerPercent":20,"webEnabled":false})"},
        {R"({"intervalSeconds":1800,"lowTonerPercent":20,"notifications":1})", nullptr},
        {R"({"intervalSeconds":1800,"lowTonerPercent":20,"background":null})", nullptr},
        {R"({"intervalSeconds":1800,"lowTonerPercent":20,"developerMode":"false"})", nullptr},
        {R"({"intervalSeconds":1800,"lowTonerPercent":20,"notifications":true,"background":false,
             "startAtLogin":true,"webEnabled":true,"developerMode":false,"theme":"dark"})",
         R"({"intervalSeconds":1800,"lowTonerPercent":20,"notifications":true,"background":false,
             "startAtLogin":true,"webEnabled":true,"developerMode":false})"},
    };
    for (const Case& c : cases) {
        const auto result = orv::normalizeSettings(object(c.input));
        if (c.stored == nullptr) {
            ASSERT_FALSE(result.ok()) << c.input;
            EXPECT_EQ(result.error(),
                      (orv::Error{"invalid-input", "Invalid settings or credentials"}));
        } else {
            ASSERT_TRUE(result.ok()) << c.input;
            // Objects are compared, not texts, so key order and the line breaks in the raw strings
            // do not matter, but an extra key in the result fails.
            EXPECT_EQ(result.value(), object(c.stored)) << c.input;
        }
    }
}

}  // namespace
