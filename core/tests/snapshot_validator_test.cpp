/*
 * Patches one valid printer snapshot in many ways and checks which label orv::validateSnapshot
 * reports. Validation stops at the first failure and names it in the error message, so the table
 * fixes the order of the checks as well as the rules. A second test makes sure that a valid
 * snapshot comes back as it went in.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/snapshot_validator.h"
#include "core/tests/json_helpers.h"

namespace {

using orv::test::array;
using orv::test::object;
using orv::test::patched;

// The baseline must itself pass, or the cases would report its fault instead of their own. Its
// alerts entry shows an accepted reading without data: value and observedAt are null and
// availability says why.
const QJsonObject kSnapshot = object(R"({
    "printerId": "p-1",
    "attemptedAt": "2024-05-06T07:08:09.010Z",
    "reachable": true,
    "counterProfile": "[\"192.0.2.10\",161,{}]",
    "model": {"value": "HP LaserJet M404", "observedAt": "2024-05-06T07:08:09.010Z",
              "availability": "available"},
    "serial": {"value": "PHB1234567", "observedAt": "2024-05-06T07:08:09.010Z",
               "availability": "available"},
    "supplies": {"value": [{"index": "1.1", "description": "Black Toner", "type": 3,
                            "level": 40, "capacity": 100, "percent": 40}],
                 "observedAt": "2024-05-06T07:08:09.010Z", "availability": "available"},
    "counters": {"value": [{"index": "1.1", "value": 12345, "unit": "impressions"}],
                 "observedAt": "2024-05-06T07:08:09.010Z", "availability": "available"},
    "status": {"value": "Idle", "observedAt": "2024-05-06T07:08:09.010Z",
               "availability": "available"},
    "errors": {"bits": {"value": [], "observedAt": "2024-05-06T07:08:09.010Z",
                        "availability": "available"},
               "alerts": {"value": null, "observedAt": null, "availability": "unsupported"}},
    "diagnostics": []
})");

// Builds a patch with the whole errors object, keeping alerts from kSnapshot, so that bits is the
// only difference.
QJsonObject withErrors(const char* bits) {
    QJsonObject errors = kSnapshot.value("errors").toObject();
    errors.insert("bits", object(bits));
    return {{"errors", errors}};
}

// Wraps the value in a reading with a valid time and availability, so the value alone decides
// whether the case passes.
QJsonObject section(const char* key, const QJsonValue& value) {
    return {{key, QJsonObject{{"value", value},
                              {"observedAt", "2024-05-06T07:08:09.010Z"},
                              {"availability", "available"}}}};
}

TEST(SnapshotCheck, LabelsTheFirstFailure) {
    struct Case {
        QJsonObject patch;
        QString label;  // empty when the snapshot passes
    };
    // February 30 has the right form but is no calendar date, so the date itself is checked. An
    // available serial may leave observedAt out but may not set it to null, and an unsupported one
    // may not carry a value. The bytes EF BF BD are U+FFFD, the replacement character for
    // undecodable text. For the length limit, 127 times é plus "x" is 2 * 127 + 1 = 255 bytes, and
    // 128 times é is 256. 9007199254740991 is 2^53 - 1, the top of the range in which a double
    // holds every integer exactly. The last case shows diagnostic entries being checked before the
    // model value.
    const std::vector<Case> cases = {
        {object(R"({"reachable":"true"})"), "snapshot identity"},
        {object(R"({"attemptedAt":1714979289010})"), "snapshot identity"},
        {object(R"({"attemptedAt":"yesterday"})"), "snapshot identity"},
        {object(R"({"attemptedAt":"2024-02-30T00:00:00Z"})"), "snapshot identity"},
        {object(R"({"printerId":"  "})"), "snapshot identity"},
        {object(R"({"model":{"value":"x","availability":"partial"}})"), "reading model"},
        {object(R"({"supplies":{"availability":"unsupported","observedAt":null}})"),
         "reading supplies"},
        {object(R"({"status":{"value":"Idle","availability":"available","observedAt":"now"}})"),
         "reading status"},
        {object(R"({"counters":[]})"), "reading counters"},
        {object(R"({"status":{"value":null,"availability":"failed"}})"), ""},
        {object(R"({"serial":"PHB1234567"})"), "serial reading"},
        {object(R"({"serial":{"value":null,"observedAt":null,"availability":"failed"}})"), ""},
        {object(R"({"serial":{"value":null,"observedAt":null,"availability":"available"}})"),
         "serial number"},
        {object(R"({"serial":{"value":"PHB1234567","availability":"available"}})"), ""},
        {object(
             R"({"serial":{"value":"PHB1234567","observedAt":null,"availability":"available"}})"),
         "serial number"},
        {object(R"({"serial":{"value":"PHB1234567","availability":"unsupported"}})"),
         "serial number"},
        {section("serial", "PHB1234567 "), "serial number"},
        {section("serial", "PHB\t1234567"), "serial number"},
        {section("serial", QString::fromUtf8("PHB\xEF\xBF\xBD")), "serial number"},
        {section("serial", ""), "serial number"},
        {section("serial", 1234567), "serial number"},
        // 255 bytes pass, 256 do not, counted in UTF-8 (two bytes per é).
        {section("serial", QString(127, QChar(0xe9)) + "x"), ""},
        {section("serial", QString(128, QChar(0xe9))), "serial number"},
        {object(R"({"errors":[]})"), "snapshot diagnostics"},
        {object(R"({"diagnostics":"none"})"), "snapshot diagnostics"},
        {withErrors(R"({"value":[],"availability":"none"})"), "error reading"},
        {object(R"({"diagnostics":["Printer request failed",7]})"), "diagnostic"},
        {section("model", 404), "model"},
        {section("status", QJsonArray{"Idle"}), "status"},
        {section("supplies", "none"), "supplies"},
        {section("counters", QJsonObject{}), "counters"},
        {object(R"({"counters":{"value":null,"observedAt":null,"availability":"failed"}})"), ""},
        {section("counters", array(R"([{"index":"1.1","value":-1,"unit":"impressions"}])")),
         "counter"},
        {section("counters", array(R"([{"index":"1.1","value":1.5,"unit":"impressions"}])")),
         "counter"},
        {section("counters", array(R"([{"index":"1.1","value":"7","unit":"impressions"}])")),
         "counter"},
        {section("counters", array(R"([{"index":" ","value":7,"unit":"impressions"}])")),
         "counter"},
        {section("counters", array(R"([{"index":"1.1","value":7}])")), "counter"},
        {section("counters", array(R"([{"index":"1.1","value":9007199254740991,"unit":"x"}])")),
         ""},
        // Check order: identity before readings, readings before their values.
        {object(R"({"reachable":null,"model":{}})"), "snapshot identity"},
        {patched(section("model", 404), object(R"({"diagnostics":[1]})")), "diagnostic"},
    };
    for (const Case& c : cases) {
        // Each case patches the unchanged constant, so no case sees the changes of an earlier one.
        const auto result = orv::validateSnapshot(patched(kSnapshot, c.patch));
        const std::string text =
            QJsonDocument(c.patch).toJson(QJsonDocument::Compact).toStdString();
        if (c.label.isEmpty()) {
            // gtest evaluates the streamed text only when the check fails, so error() is not read
            // from a successful result.
            EXPECT_TRUE(result.ok()) << text << " " << result.error().message.toStdString();
        } else {
            ASSERT_FALSE(result.ok()) << text;
            // The label is part of the message: "serial number" expects "Invalid serial number"
            // under the code "invalid-input".
            EXPECT_EQ(result.error(), (orv::Error{"invalid-input", "Invalid " + c.label})) << text;
        }
    }
}

TEST(SnapshotCheck, ReturnsTheSnapshotUnchanged) {
    // The serial key may be missing altogether, and the result must not gain one. A serial that is
    // present but is no reading object fails instead, as "serial reading" in the table above.
    const QJsonObject withoutSerial = orv::test::without(kSnapshot, "serial");
    for (const QJsonObject& snapshot : {kSnapshot, withoutSerial}) {
        const auto result = orv::validateSnapshot(snapshot);
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result.value(), snapshot);
    }
}

}  // namespace
