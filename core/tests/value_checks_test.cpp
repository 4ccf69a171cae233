/*
 * Checks the JSON validators at their edges: numbers that a double cannot hold exactly, Unicode
 * white space, timestamps, readings and exact key names. Most checks are tables of a value and the
 * expected verdict, and the failing input is printed with the assertion. No state is shared
 * between the tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <QJsonDocument>

#include "core/json_keys.h"
#include "core/tests/json_helpers.h"
#include "core/value_checks.h"

namespace {

TEST(ValueChecks, NumbersAndTexts) {
    EXPECT_TRUE(orv::isWholeNumberInRange(QJsonValue(-3), -3, 3));
    EXPECT_FALSE(orv::isWholeNumberInRange(QJsonValue(std::nan("")), -1e300, 1e300));
    // Infinity equals its own truncation and lies within these bounds, so the finiteness check
    // alone refuses it.
    EXPECT_FALSE(orv::isWholeNumberInRange(QJsonValue(HUGE_VAL), -HUGE_VAL, HUGE_VAL));
    // A boolean is not taken as the number 1.
    EXPECT_FALSE(orv::isWholeNumberInRange(QJsonValue(true), 0, 1));

    struct Count {
        QJsonValue value;
        bool ok;
    };
    // The limit is 2^53 - 1. The integer 9007199254740993 has no exact double and reads as
    // 9007199254740992, which is already above the limit and is refused.
    for (const Count& c : std::vector<Count>{{0, true},
                                             {9007199254740991.0, true},
                                             {9007199254740992.0, false},
                                             {QJsonValue(qint64(9007199254740993)), false},
                                             {-1, false},
                                             {0.5, false},
                                             {"1", false},
                                             {QJsonValue(), false}}) {
        EXPECT_EQ(orv::isNonNegativeSafeInteger(c.value), c.ok) << c.value.toDouble();
    }

    // Unicode white space is trimmed, not only ASCII.
    EXPECT_FALSE(orv::isTrimmedText(QString::fromUtf8("\u00a0\u2003\u3000"), 10));
    // Three characters remain after trimming, so the maximum of 3 holds although the raw text has
    // five.
    EXPECT_TRUE(orv::isTrimmedText(QString::fromUtf8("\u00a0abc\u2003"), 3));
    EXPECT_FALSE(orv::isTrimmedText(QString("abcd"), 3));
    EXPECT_FALSE(orv::isSecretText(12345678, 1));
    // Secrets are not trimmed: a single space counts as one character.
    EXPECT_TRUE(orv::isSecretText(QString(" "), 1));
}

TEST(ValueChecks, TimestampsAndReadings) {
    struct Stamp {
        QJsonValue value;
        bool ok;
    };
    // Milliseconds are optional and a UTC offset is accepted in place of Z. A number is refused
    // even when it could be read as Unix seconds, since the value has to be a string.
    for (const Stamp& s : std::vector<Stamp>{{"2024-05-06T07:08:09.010Z", true},
                                             {"2024-05-06T07:08:09Z", true},
                                             {"2024-05-06T07:08:09.010+02:00", true},
                                             {"2024-13-06T07:08:09Z", false},
                                             {"06/05/2024 07:08", false},
                                             {"", false},
                                             {1714979289, false}}) {
        EXPECT_EQ(orv::isIsoTimestamp(s.value), s.ok) << s.value.toString().toStdString();
    }

    using orv::test::object;
    struct Reading {
        const char* json;
        bool ok;
    };
    // The "value" member must be present but may be null or of any type. "observedAt" may be
    // absent or null; otherwise it has to parse as a timestamp, so 0 and "soon" fail. Availability
    // words are compared with case.
    for (const Reading& r : std::vector<Reading>{
             {R"({"value":null,"availability":"unsupported"})", true},
             {R"({"value":[1],"availability":"available","observedAt":"2024-05-06T07:08:09Z"})",
              true},
             {R"({"value":null,"availability":"failed","observedAt":null})", true},
             {R"({"availability":"unsupported"})", false},
             {R"({"value":1,"availability":"partial"})", false},
             {R"({"value":1,"availability":"Available"})", false},
             {R"({"value":1,"availability":"available","observedAt":0})", false},
             {R"({"value":1,"availability":"available","observedAt":"soon"})", false},
         }) {
        EXPECT_EQ(orv::isReading(object(r.json)), r.ok) << r.json;
    }
    EXPECT_FALSE(orv::isReading(QJsonValue("available")));
}

TEST(JsonKeys, HasOnlyKeysComparesNamesExactly) {
    const struct {
        QJsonObject object;
        QStringList allowed;
        bool expected;
    } cases[] = {
        {{}, {}, true},
        {{{"a", 1}}, {"a", "b"}, true},
        {{{"a", 1}, {"c", 2}}, {"a", "b"}, false},
        {{{"A", 1}}, {"a"}, false},
        {{{"a ", 1}}, {"a"}, false},
    };
    // Allowed names may be absent from the object, but a name that differs in case or by a
    // trailing space counts as foreign.
    for (const auto& c : cases) {
        EXPECT_EQ(orv::hasOnlyKeys(c.object, c.allowed), c.expected)
            << QJsonDocument(c.object).toJson().toStdString();
    }
}

}  // namespace
