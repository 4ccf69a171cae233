/*
 * Runs small JSON configurations through validatePrinterConfig and checks either the normalised
 * result or the exact error. The tables start from a valid configuration and replace one or two
 * top-level keys, so a refusal can be traced to the patched value, and the label says which check
 * must have made it. What is stored on success is compared separately, since the tables look only
 * at acceptance. The last test covers validatePrinterId, which has its own rules for spaces and
 * messages.
 */
#include <gtest/gtest.h>

#include <vector>

#include <QJsonArray>

#include "core/printer_config_validator.h"
#include "core/tests/json_helpers.h"

namespace {

using orv::test::object;
using orv::test::patched;
using orv::test::repeated;

// Valid on purpose, with spaces to trim and a credentialRef key that must not come through.
const QJsonObject kBase = object(
    R"({"id":" p-1 ","name":" Front desk ","host":" 192.0.2.10 ","port":161,"version":"2c",
        "credentialRef":"printer/p-1"})");

struct Case {
    // Replaces whole top-level values: a patched counterOids object takes the place of an earlier
    // one and is not merged into it.
    QJsonObject patch;
    QString label;  // empty when the configuration is accepted
};

void expectCases(const QJsonObject& base, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const QJsonObject input = patched(base, c.patch);
        const auto result = orv::validatePrinterConfig(input);
        const QString text = QJsonDocument(c.patch).toJson(QJsonDocument::Compact);
        if (c.label.isEmpty()) {
            EXPECT_TRUE(result.ok())
                << text.toStdString() << " " << result.error().message.toStdString();
        } else {
            ASSERT_FALSE(result.ok()) << text.toStdString();
            // The whole error is compared, so being refused by a different check also fails.
            EXPECT_EQ(result.error(), (orv::Error{"invalid-input", "Invalid " + c.label}))
                << text.toStdString();
        }
    }
}

QString hostLabel(int length) { return repeated('h', length); }

TEST(PrinterConfig, KeepsOnlyKnownKeysTrimmed) {
    const auto result = orv::validatePrinterConfig(kBase);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(),
              object(R"({"id":"p-1","name":"Front desk","host":"192.0.2.10","port":161,
                         "version":"2c"})"));
}

// Two labels concern the host: "printer name or host" means it was empty or too long, "host" that
// its form was wrong. Four labels of 63 and three dots make 63 * 4 + 3 = 255 characters and pass;
// 256 digits are stopped by the length check before the form is looked at.
TEST(PrinterConfig, RequiredKeys) {
    expectCases(kBase, {
                           {object(R"({"id":""})"), "printer ID"},
                           {object(R"({"id":"   "})"), "printer ID"},
                           {object(R"({"id":"p 1"})"), "printer ID"},
                           {object(R"({"id":7})"), "printer ID"},
                           {{{"id", repeated('i', 100)}}, ""},
                           {{{"id", repeated('i', 101)}}, "printer ID"},
                           {object(R"({"name":" "})"), "printer name or host"},
                           {{{"name", repeated('n', 121)}}, "printer name or host"},
                           {object(R"({"host":""})"), "printer name or host"},
                           {{{"host", hostLabel(63) + "." + hostLabel(63) + "." + hostLabel(63) +
                                          "." + hostLabel(63)}},
                            ""},
                           {{{"host", repeated('1', 256)}}, "printer name or host"},
                           {object(R"({"host":"300.1.1.1"})"), "host"},
                           {object(R"({"host":"1..2"})"), "host"},
                           {object(R"({"host":"printer-1.local"})"), ""},
                           {object(R"({"host":"PRINTER-1.Local"})"), ""},
                           {object(R"({"host":"printer..local"})"), "host"},
                           {object(R"({"host":"printer.local."})"), "host"},
                           {object(R"({"host":".printer"})"), "host"},
                           {object(R"({"host":"-printer"})"), "host"},
                           {object(R"({"host":"print_er"})"), "host"},
                           {object(R"({"host":"printer\n.local"})"), "host"},
                           {{{"host", hostLabel(64)}}, "host"},
                           {object(R"({"host":"fe80::1"})"), ""},
                           {object(R"({"host":"fe80::1::2"})"), "host"},
                           {object(R"({"host":"127.0.0.1\u0000x"})"), "host"},
                           {object(R"({"host":"127.0.0.1\u0000"})"), "host"},
                           {object(R"({"host":"fe80::1\u0000:2"})"), "host"},
                           {object(R"({"host":"127.0.0.1\u0001"})"), "host"},
                           {object(R"({"host":"127.1"})"), ""},
                           {object(R"({"port":65535})"), ""},
                           {object(R"({"port":161.5})"), "port"},
                           {object(R"({"port":0})"), "port"},
                           {object(R"({"port":65536})"), "port"},
                           {object(R"({"port":"161"})"), "port"},
                           {object(R"({"version":"1"})"), ""},
                           {object(R"({"version":"3"})"), ""},
                           {object(R"({"version":2})"), "SNMP version"},
                           {object(R"({"version":"2C"})"), "SNMP version"},
                           // The first failure in check order wins.
                           {object(R"({"id":"","port":0})"), "printer ID"},
                           {object(R"({"host":"a..b","version":"4"})"), "host"},
                       });
    // The version has no default, so leaving it out is an error.
    EXPECT_FALSE(orv::validatePrinterConfig(orv::test::without(kBase, "version")).ok());
}

TEST(PrinterConfig, ReferenceId) {
    // Length is measured before trimming: 1 + 119 + 1 = 121 characters fail although 119 would
    // remain, while 120 pass. A null is a wrong value here, not the same as a missing key.
    expectCases(kBase,
                {
                    {object(R"({"referenceId":"R-7"})"), ""},
                    {object(R"({"referenceId":"a\tb"})"), "printer reference ID"},
                    {object(R"({"referenceId":"   "})"), "printer reference ID"},
                    {object(R"({"referenceId":null})"), "printer reference ID"},
                    {{{"referenceId", " " + repeated('r', 119) + " "}}, "printer reference ID"},
                    {{{"referenceId", repeated('r', 120)}}, ""},
                });
    const auto result =
        orv::validatePrinterConfig(patched(kBase, object(R"({"referenceId":"  R 7  "})")));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().value("referenceId"), "R 7");
}

TEST(PrinterConfig, CounterOids) {
    struct Oid {
        const char* text;
        bool ok;
    };
    // At least three arcs are needed, so 1.3 fails. The first is 0 to 2, and under 0 or 1 the
    // second stays below 40: 0.39.1 and 2.100.3 pass, 1.40.1 fails. An arc must fit 32 bits, up to
    // 4294967295; the one of twenty digits exceeds even 64 bits, so the parser has to notice
    // overflow and not wrap around.
    const std::vector<Oid> oids = {
        {"1.3.6.1.2.1.43.10.2.1.4.1.1", true},
        {"1.3", false},
        {"1.40.1", false},
        {"0.39.1", true},
        {"2.100.3", true},
        {"1.3.4294967295", true},
        {"1.3.4294967296", false},
        {"1.3.99999999999999999999", false},
        {"3.1.1", false},
        {"1.3.6.", false},
        {"1.3.x", false},
        {"   ", false},
    };
    for (const Oid& oid : oids) {
        // The unit is always supplied, so that the OID is the only thing left to refuse.
        expectCases(kBase, {{{{"counterOids", QJsonObject{{"unit", "sheets"}, {"mono", oid.text}}}},
                             oid.ok ? "" : "counter OID"}});
    }
    // The unit is required and matched with its case. A counter set to null, a number or an object
    // is refused; leaving the key out is how to have no counter.
    expectCases(kBase,
                {
                    {object(R"({"counterOids":"1.3.6"})"), "counter OIDs"},
                    {object(R"({"counterOids":{}})"), "counter unit"},
                    {object(R"({"counterOids":{"unit":"pages"}})"), "counter unit"},
                    {object(R"({"counterOids":{"unit":"Sheets"}})"), "counter unit"},
                    {object(R"({"counterOids":{"unit":"sheets","color":null}})"), "counter OID"},
                    {object(R"({"counterOids":{"unit":"sheets","total":43}})"), "counter OID"},
                    {object(R"({"counterOids":{"unit":"sheets","total":{}}})"), "counter OID"},
                    {{{"counterOids",
                       QJsonObject{{"unit", "impressions"}, {"total", "1." + repeated('3', 254)}}}},
                     "counter OID"},
                });

    struct Normalised {
        const char* input;
        const char* stored;
    };
    // The second row drops total because it is empty and extra because it is unknown; the third
    // shows the outer spaces trimmed.
    for (const Normalised& n : std::vector<Normalised>{
             {R"({"unit":"sheets"})", R"({"unit":"sheets"})"},
             {R"({"unit":"sheets","total":"","extra":"1.3.6"})", R"({"unit":"sheets"})"},
             {R"({"unit":"impressions","color":" 1.3.6.1 ","mono":"1.3.6.2"})",
              R"({"unit":"impressions","color":"1.3.6.1","mono":"1.3.6.2"})"},
         }) {
        const auto result = orv::validatePrinterConfig(
            patched(kBase, QJsonObject{{"counterOids", object(n.input)}}));
        ASSERT_TRUE(result.ok()) << n.input;
        EXPECT_EQ(result.value().value("counterOids").toObject(), object(n.stored)) << n.input;
    }
}

TEST(PrinterConfig, AutomaticSetupProfile) {
    // Detected values are stored as given: the spaces round the model and the empty object ID come
    // back unchanged.
    const QJsonObject detected =
        patched(kBase, object(R"({"automaticSetup":true,"profileId":"hp-laser","profileRevision":3,
                          "detectedModel":" HP LaserJet M404 ","detectedObjectId":""})"));
    const auto result = orv::validatePrinterConfig(detected);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(),
              object(R"({"id":"p-1","name":"Front desk","host":"192.0.2.10","port":161,
                         "version":"2c","automaticSetup":true,"profileId":"hp-laser",
                         "profileRevision":3,"detectedModel":" HP LaserJet M404 ",
                         "detectedObjectId":""})"));

    // The revision goes up to 9007199254740991, which is 2^53 - 1, the end of the range where a
    // double holds integers exactly; the next value is refused. A profile ID with a leading space
    // is refused, not trimmed. In the last case each arc is valid, but the whole text of 1 + 2 *
    // 256 = 513 characters is not.
    expectCases(detected,
                {
                    {object(R"({"automaticSetup":"true"})"), "automatic setup"},
                    {object(R"({"profileId":" hp-laser"})"), "detected profile"},
                    {object(R"({"profileId":null})"), "detected profile"},
                    {{{"profileId", repeated('p', 101)}}, "detected profile"},
                    {object(R"({"profileRevision":0})"), "detected profile"},
                    {object(R"({"profileRevision":9007199254740991})"), ""},
                    {object(R"({"profileRevision":9007199254740992})"), "detected profile"},
                    {object(R"({"profileRevision":"3"})"), "detected profile"},
                    {object(R"({"detectedModel":"  "})"), "detected profile"},
                    {object(R"({"detectedObjectId":"1.3.6.1.4.1.11.2.3.9.1"})"), ""},
                    {object(R"({"detectedObjectId":"iso.3.6"})"), "printer identity"},
                    {object(R"({"detectedObjectId":7})"), "printer identity"},
                    {{{"detectedObjectId", "1" + QString(".1").repeated(256)}}, "printer identity"},
                });
    EXPECT_FALSE(orv::validatePrinterConfig(orv::test::without(detected, "detectedModel")).ok());
    EXPECT_TRUE(orv::validatePrinterConfig(orv::test::without(detected, "detectedObjectId")).ok());

    // Profile keys are neither read nor kept unless automatic setup is on.
    const auto manual = orv::validatePrinterConfig(
        patched(detected, object(R"({"automaticSetup":false,"profileId":"not valid!"})")));
    ASSERT_TRUE(manual.ok());
    // The invalid profile ID does no harm here. keys() comes back sorted, which is why the
    // expected list is in alphabetical order.
    EXPECT_EQ(manual.value().keys(),
              (QStringList{"automaticSetup", "host", "id", "name", "port", "version"}));
}

TEST(PrinterId, AcceptsOnlyAnUntrimmedIdentifier) {
    struct IdCase {
        QJsonValue value;
        bool ok;
    };
    // The limit of 100 characters is the same as in the full configuration, but spaces are not
    // trimmed: " p-1 " in kBase passes there, and " p-1" fails here.
    const std::vector<IdCase> cases = {
        {"p-1_A", true},
        {repeated('i', 100), true},
        {repeated('i', 101), false},
        {" p-1", false},
        {"", false},
        {"p/1", false},
        {QJsonValue(1), false},
        {QJsonValue(), false},
        {QJsonArray{"p-1"}, false},
    };
    for (const IdCase& c : cases) {
        const auto result = orv::validatePrinterId(c.value);
        ASSERT_EQ(result.ok(), c.ok) << c.value.toString().toStdString();
        if (c.ok) {
            EXPECT_EQ(result.value(), c.value.toString());
        } else {
            // The message is a general one, unlike the "Invalid printer ID" of the full
            // configuration.
            EXPECT_EQ(result.error(),
                      (orv::Error{"invalid-input", "Invalid settings or credentials"}));
        }
    }
}

}  // namespace
