/*
 * Runs evaluateAlerts and the classifiers for single alert entries over tables of inputs, without
 * a printer or network. Small builders assemble a snapshot from three sections, bits, alerts and
 * supplies, and each of them can be readable or unavailable. A case hands evaluateAlerts the keys
 * of the previous round, a snapshot and a toner threshold, then checks the keys to remember and
 * the messages to announce. The keys returned by one round have the same form as the previous keys
 * of the next, so both sides of the table share one notation.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include "monitoring/alert_classification.h"
#include "monitoring/alert_evaluation.h"
#include "monitoring/readings/snapshot_section.h"

namespace {

// The timestamp is fixed because no expected key or message depends on it.
QJsonObject available(const QJsonArray& entries) {
    return orv::availableSection(entries, "2024-05-01T10:00:00.000Z");
}

// The severity becomes the last part of the alert key: key "bits:1:5" in the bits section gives
// "error:bits:bits:1:5:critical". The same fault with another severity is therefore a different
// key.
QJsonObject error(const char* key, const char* message, const char* severity = "critical") {
    return {{"key", key}, {"message", message}, {"severity", severity}};
}

// Index, type and percent are raw JSON values so that cases can pass strings, fractions and null
// as well as plain numbers.
QJsonObject toner(const QJsonValue& index, const QJsonValue& type, const QJsonValue& percent,
                  const char* description = "Black Toner") {
    return {{"index", index}, {"type", type}, {"percent", percent}, {"description", description}};
}

QJsonObject snapshot(const QJsonObject& bits, const QJsonObject& alerts,
                     const QJsonObject& supplies) {
    return {{"reachable", true},
            {"errors", QJsonObject{{"bits", bits}, {"alerts", alerts}}},
            {"supplies", supplies}};
}

// All three sections are readable, and empty unless given. An old key absent from a readable
// section counts as cleared, whereas an unavailable section keeps its old keys.
QJsonObject reachable(const QJsonArray& bits = {}, const QJsonArray& alerts = {},
                      const QJsonArray& supplies = {}) {
    return snapshot(available(bits), available(alerts), available(supplies));
}

// QJsonDocument holds only an array or an object at the top, so the value is wrapped in an array.
// Comparing strings also makes a failed expectation readable.
std::string text(const QJsonValue& value) {
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}

TEST(EvaluateAlerts, Cases) {
    const QJsonObject failed = orv::unavailableSection("failed");
    const QJsonObject unsupported = orv::unavailableSection("unsupported");
    const QString offline = "Printer is unreachable through SNMP";
    struct Case {
        const char* name;
        // A JSON array rather than a string list, because some cases put the number 7 among the
        // keys. While unreachable it is carried as the empty key; after recovery it is dropped.
        QJsonArray previous;
        QJsonObject snapshot;
        // Toner at or below this percentage raises an alert: with 20, a level of 20 does and 21
        // does not; with 0, only 0 does. A null percentage raises nothing.
        int threshold;
        // The complete expected list, without duplicates and sorted by code unit, which puts
        // "toner:10" before "toner:2".
        QStringList keys;
        // Messages only for keys that were not in previous, in the order bits, alerts, supplies
        // and not in key order. Of two entries with the same key, the first supplies the message.
        QStringList fresh;
    };
    // In the toner case, types 3 and 21 count, while 4 and the string "3" do not. The numeric
    // index 4 gives "toner:4" and a null index gives "toner:", so odd index forms still produce a
    // key.
    const std::vector<Case> cases = {
        {"a snapshot without reachable is offline", {}, QJsonObject{}, 20, {"offline"}, {offline}},
        {"offline is raised once", {"offline"}, {{"reachable", false}}, 20, {"offline"}, {}},
        {"while unreachable every other key is carried and nothing else is looked at",
         {"error:bits:bits:1:5:critical", "toner:1.1", 7, "legacy:thing"},
         [&] {
             QJsonObject s = reachable({error("bits:1:6", "Offline")});
             // The string "true" is not the boolean true, so the printer counts as unreachable and
             // the Offline entry in bits gives neither a key nor a message.
             s.insert("reachable", "true");
             return s;
         }(),
         20,
         {"", "error:bits:bits:1:5:critical", "legacy:thing", "offline", "toner:1.1"},
         {offline}},
        {"recovery raises nothing and drops offline and unknown shapes",
         {"offline", "legacy:thing", 7},
         reachable(),
         20,
         {},
         {}},
        {"an unreadable supplies section keeps toner keys and derives no new one",
         {"toner:1.1", "error:bits:bits:1:1:critical"},
         snapshot(available({error("bits:1:5", "Paper jam")}), available({}), failed),
         20,
         {"error:bits:bits:1:5:critical", "toner:1.1"},
         {"Paper jam"}},
        {"an unreadable alerts section keeps only its own keys",
         {"error:alerts:alert:1.4:808:critical", "error:bits:bits:1:1:critical",
          "error:mystery:x:critical", "error:"},
         snapshot(available({error("bits:1:6", "Offline")}), unsupported, available({})),
         20,
         {"error:", "error:alerts:alert:1.4:808:critical", "error:bits:bits:1:6:critical",
          "error:mystery:x:critical"},
         {"Offline"}},
        {"fresh messages only for new keys, in bits, alerts, supplies order",
         {"error:alerts:alert:1.1:808:warning"},
         reachable({error("bits:1:1", "No paper")},
                   {error("alert:1.1:808", "Jam", "warning"),
                    error("alert:1.2:1104", "Toner low {3}", "warning")},
                   {toner("1.1", 3, 5)}),
         20,
         {"error:alerts:alert:1.1:808:warning", "error:alerts:alert:1.2:1104:warning",
          "error:bits:bits:1:1:critical", "toner:1.1"},
         {"No paper", "Toner low {3}", "Black Toner: 5% remaining"}},
        {"duplicate entries give one key and one message",
         {},
         reachable({error("bits:1:1", "No paper"), error("bits:1:1", "No paper again")}),
         20,
         {"error:bits:bits:1:1:critical"},
         {"No paper"}},
        {"benign and sleep entries raise nothing; missing fields leave empty parts",
         {},
         reachable({}, {error("alert:1.1:0", "123-456 Ready {7}", "warning"),
                        error("alert:1.2:0", "Power Saving Mode", "warning"),
                        error("alert:1.3:0", "Sleep mode"), QJsonObject{{"key", "alert:1.4:9"}}}),
         20,
         {"error:alerts:alert:1.3:0:critical", "error:alerts:alert:1.4:9:"},
         {"Sleep mode", ""}},
        {"toner threshold, types and index forms",
         {},
         reachable({}, {},
                   {toner("1.1", 3, 20), toner("1.2", 21, 12.5, "Cyan"), toner("1.3", 3, 21),
                    toner("1.4", 3, QJsonValue::Null), toner("1.5", 4, 0, "Waste"),
                    toner("1.6", "3", 0), toner(4, 21.0, 1), toner(QJsonValue::Null, 3, 2)}),
         20,
         {"toner:", "toner:1.1", "toner:1.2", "toner:4"},
         {"Black Toner: 20% remaining", "Cyan: 12.5% remaining", "Black Toner: 1% remaining",
          "Black Toner: 2% remaining"}},
        {"a threshold of 0 alerts only on empty toner",
         {},
         reachable({}, {}, {toner("1.1", 3, 0), toner("1.2", 3, 1)}),
         0,
         {"toner:1.1"},
         {"Black Toner: 0% remaining"}},
        {"keys sort by code unit",
         {"toner:2", "toner:10", "toner:1", "error:bits:b:critical", "error:alerts:a:warning"},
         {{"reachable", false}},
         20,
         {"error:alerts:a:warning", "error:bits:b:critical", "offline", "toner:1", "toner:10",
          "toner:2"},
         {offline}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject result = orv::evaluateAlerts(c.previous, c.snapshot, c.threshold);
        // Whole lists are compared, so a wrong order, an extra key or a repeated one fails as
        // surely as a missing one.
        EXPECT_EQ(text(result.value("keys")), text(QJsonArray::fromStringList(c.keys)));
        EXPECT_EQ(text(result.value("fresh")), text(QJsonArray::fromStringList(c.fresh)));
    }
}

// Checks three functions on the same entry, since the text left after normalizing and the severity
// together decide whether an entry is worth an alert.
TEST(AlertClassification, MessagesAndSeverities) {
    struct Case {
        QJsonObject entry;
        // A leading "123-456 " code and a trailing "{7}" are cut and the ends trimmed. "12-345
        // Idle", "123-456Idle" and "Idle {x}" do not fit those shapes and stay whole.
        const char* normalized;
        bool actionable;
        // Each row marked as sleep is also not actionable, but not the reverse: "Ready" is ignored
        // without being a sleep state.
        bool sleep;
    };
    // Texts must match closely: "Ready to print" is benign, "Ready to printer" is not. A critical
    // severity keeps "Sleep mode" actionable. In the power-saver rows the code must be the whole
    // last part of an "alert:" key, so 123, 23x and "bits:1:23" do not qualify.
    const std::vector<Case> cases = {
        {error("", "Sleep mode"), "Sleep mode", true, false},
        {error("", "123-456 Ready {7}", "warning"), "Ready", false, false},
        {error("", " 123-456  Power Saving Mode {2} ", "warning"), "Power Saving Mode", false,
         true},
        {error("", "12-345 Idle", "warning"), "12-345 Idle", true, false},
        {error("", "123-456Idle", "warning"), "123-456Idle", true, false},
        {error("", "Idle {x}", "warning"), "Idle {x}", true, false},
        {error("", "DEEP SLEEP MODE", "warning"), "DEEP SLEEP MODE", false, true},
        {error("", "energy saver", "warning"), "energy saver", false, true},
        {error("", "power sav", "warning"), "power sav", true, false},
        {error("", "Ready to print", "warning"), "Ready to print", false, false},
        {error("", "Ready to printer", "warning"), "Ready to printer", true, false},
        {error("", "warm-up", "Critical"), "warm-up", false, false},
        {error("", "Processing Job", "warning"), "Processing Job", false, false},
        {error("", "", "warning"), "", true, false},
        {QJsonObject{{"message", 42}, {"severity", "warning"}}, "", true, false},
        {error("", "Toner low", "warning"), "Toner low", true, false},
        // A row with the power-saver alert code sleeps whatever its text says.
        {error("alert:1.347:23", "Sleep mode on", "warning"), "Sleep mode on", false, true},
        {error("alert:1.347:23", "Sleep mode on"), "Sleep mode on", true, false},
        {error("alert:1.347:123", "Sleep mode on", "warning"), "Sleep mode on", true, false},
        {error("alert:1.347:23x", "Sleep mode on", "warning"), "Sleep mode on", true, false},
        {error("alert:1.347:unknown", "Sleep mode on", "warning"), "Sleep mode on", true, false},
        {error("bits:1:23", "Sleep mode on", "warning"), "Sleep mode on", true, false},
    };
    for (const Case& c : cases) {
        // The rows have no names, so the entry itself identifies a failing one.
        SCOPED_TRACE(text(c.entry));
        EXPECT_EQ(orv::normalizedAlertMessage(c.entry).toStdString(), c.normalized);
        EXPECT_EQ(orv::isActionableAlert(c.entry), c.actionable);
        EXPECT_EQ(orv::isSleepStateAlert(c.entry), c.sleep);
    }
}

}  // namespace
