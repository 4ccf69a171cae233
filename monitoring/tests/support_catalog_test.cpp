/*
 * Tests the rules a printer catalogue must meet, and then the shipped catalogue itself. The rule
 * table starts from a small catalogue that passes and changes it row by row through the edit
 * helpers, so a refusal points to the row's change. The shipped catalogue goes through the same
 * validator and is then compared with a fixed list of ids, counts per brand and reader, and its
 * size as a resource. The last test runs the generator script and compares its output with the
 * committed file, so a change to the profiles has to be made in the script, the file and the
 * expectations here.
 */
#include <gtest/gtest.h>

#include <functional>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QResource>
#include <QTemporaryDir>

#include "monitoring/catalog/bundled_profiles.h"
#include "monitoring/catalog/support_catalog.h"
#include "tests/support/peer_env.h"

namespace orv {
namespace {

// The two refusals share the code "invalid-profile", so only these texts separate a malformed
// catalogue from a well-formed one that needs a newer collector.
const QString kInvalid = QStringLiteral("Invalid printer support profile");
const QString kIncompatible = QStringLiteral("Incompatible collector version");

// Builds a complete profile in which the match lists are present even when empty. With no models
// the result passes only for the "generic" reader; a vendor reader needs at least one match entry.
QJsonObject profileOf(const QString& id, const QString& reader, const QStringList& models) {
    return {{"id", id},
            {"brand", "Acme"},
            {"modelLabel", "Acme " + id},
            {"match", QJsonObject{{"models", QJsonArray::fromStringList(models)},
                                  {"families", QJsonArray()},
                                  {"objectIdPrefixes", QJsonArray()}}},
            {"connection", QJsonObject{{"port", 161}, {"version", "2c"}}},
            {"readerId", reader}};
}

// The catalogue the table starts from. It passes unchanged: its minimum version equals the "0.1.0"
// the table passes as the collector's own. The order counts, because the edit helpers change the
// profile at index 1, the one with a vendor reader and a model.
QJsonObject smallCatalog() {
    return {{"schemaVersion", 1},
            {"revision", 7},
            {"minCollectorVersion", "0.1.0"},
            {"profiles", QJsonArray{profileOf("generic", "generic", {}),
                                    profileOf("acme-x1", "pantum-snmp", {"Acme X1"})}}};
}

// Applies change to the catalogue's second profile.
void editProfile(QJsonObject& catalog, const std::function<void(QJsonObject&)>& change) {
    // Qt's JSON accessors return copies. Changing the profile alone would leave the catalogue as
    // it was, so the profile goes back into the list and the list back into the catalogue.
    QJsonArray profiles = catalog.value("profiles").toArray();
    QJsonObject profile = profiles.at(1).toObject();
    change(profile);
    profiles.replace(1, profile);
    catalog.insert("profiles", profiles);
}

// The same for an object one level deeper, such as "match" or "connection": taken out, changed and
// put back. A member that does not exist yet starts as an empty object and is created.
void editMember(QJsonObject& catalog, const QString& member,
                const std::function<void(QJsonObject&)>& change) {
    editProfile(catalog, [&](QJsonObject& profile) {
        QJsonObject inner = profile.value(member).toObject();
        change(inner);
        profile.insert(member, inner);
    });
}

// The entries differ from one another, as in m0, m1, m2, so a row about the length of a list does
// not also bring duplicates.
QJsonArray texts(int count, const QString& stem) {
    QJsonArray list;
    for (int i = 0; i < count; ++i) list.append(stem + QString::number(i));
    return list;
}

// A version is three numbers joined by dots and nothing else: no prefix, no blanks, no sign, no
// fourth part.
TEST(SupportCatalogTest, VersionsParseByTheVersionRule) {
    EXPECT_EQ(parseSupportVersion("0.1.0"), (SupportVersion{0, 1, 0}));
    // 9007199254740991 is 2^53 - 1, the largest integer up to which a double holds each whole
    // number exactly. The next one, 9007199254740992, is among the refused texts below.
    EXPECT_EQ(parseSupportVersion("9007199254740991.0.12"),
              (SupportVersion{9007199254740991, 0, 12}));
    // The text ending in a line break catches a pattern that ends in '$', which can match before a
    // final newline. The long last text has the value 1 and is refused all the same.
    for (const char* text :
         {"0.1", "v0.1.0", "0.1.0.0", "0.1.0\n", " 0.1.0", "0.1.-1", "9007199254740992.0.0",
          "0.0.00000000000000000000000000000000000001"}) {
        EXPECT_FALSE(parseSupportVersion(text)) << text;
    }
}

// Rows with an empty message mark what is still allowed, and several stand next to a row one step
// beyond, such as 120 and 121 characters or 32 and 33 models. Keep such pairs together when a
// limit changes.
TEST(SupportCatalogTest, ValidatorRefusesEachBrokenRule) {
    using Change = std::function<void(QJsonObject&)>;
    // The longest accepted brand has 120 characters, so this one is a single character over.
    const QString brand121(121, QLatin1Char('b'));
    const struct {
        const char* name;
        // Works on a new small catalogue and may replace any part of it.
        Change change;
        QString message;  // empty: the catalogue passes
    } cases[] = {
        {"unchanged", [](QJsonObject&) {}, {}},
        {"older minimum", [](QJsonObject& c) { c["minCollectorVersion"] = "0.0.9"; }, {}},
        {"newer patch", [](QJsonObject& c) { c["minCollectorVersion"] = "0.1.1"; }, kIncompatible},
        {"newer major", [](QJsonObject& c) { c["minCollectorVersion"] = "1.0.0"; }, kIncompatible},
        {"two-part version", [](QJsonObject& c) { c["minCollectorVersion"] = "0.1"; }, kInvalid},
        {"leading letter", [](QJsonObject& c) { c["minCollectorVersion"] = "v0.1.0"; }, kInvalid},
        {"version as number", [](QJsonObject& c) { c["minCollectorVersion"] = 1; }, kInvalid},
        {"extra member", [](QJsonObject& c) { c["signature"] = "x"; }, kInvalid},
        {"schema 2", [](QJsonObject& c) { c["schemaVersion"] = 2; }, kInvalid},
        {"schema as text", [](QJsonObject& c) { c["schemaVersion"] = "1"; }, kInvalid},
        {"revision 0", [](QJsonObject& c) { c["revision"] = 0; }, kInvalid},
        {"revision 1.5", [](QJsonObject& c) { c["revision"] = 1.5; }, kInvalid},
        {"revision 2^53", [](QJsonObject& c) { c["revision"] = 9007199254740992.0; }, kInvalid},
        {"largest revision", [](QJsonObject& c) { c["revision"] = 9007199254740991.0; }, {}},
        {"no profiles", [](QJsonObject& c) { c["profiles"] = QJsonArray(); }, kInvalid},
        {"profiles not a list", [](QJsonObject& c) { c["profiles"] = QJsonObject(); }, kInvalid},
        {"257 profiles",
         [](QJsonObject& c) {
             // Ids run from p0 to p256 and the profiles are acceptable one by one, so their number
             // is the only thing wrong.
             QJsonArray list;
             for (int i = 0; i < 257; ++i) {
                 list.append(profileOf("p" + QString::number(i), "generic", {}));
             }
             c["profiles"] = list;
         },
         kInvalid},
        {"over 262144 bytes",
         [](QJsonObject& c) {
             // Exceeds the total size while keeping the single limits: 200 profiles of 120 + 120 +
             // 3 * 512 = 1776 characters make 355200, before counting names and punctuation.
             QJsonArray list;
             for (int i = 0; i < 200; ++i) {
                 QJsonObject p = profileOf("p" + QString::number(i), "generic", {});
                 p["brand"] = QString(120, QLatin1Char('b'));
                 p["modelLabel"] = QString(120, QLatin1Char('m'));
                 // The nested object is a copy as well and has to be written back below.
                 QJsonObject match = p["match"].toObject();
                 const QString longModel(512, QLatin1Char('x'));
                 match["models"] = QJsonArray{longModel, longModel, longModel};
                 p["match"] = match;
                 list.append(p);
             }
             c["profiles"] = list;
         },
         kInvalid},
        {"profile not an object", [](QJsonObject& c) { c["profiles"] = QJsonArray{1}; }, kInvalid},
        {"duplicate id",
         [](QJsonObject& c) { editProfile(c, [](QJsonObject& p) { p["id"] = "generic"; }); },
         kInvalid},
        {"id with a blank",
         [](QJsonObject& c) { editProfile(c, [](QJsonObject& p) { p["id"] = "acme x1"; }); },
         kInvalid},
        {"id of 101",
         [](QJsonObject& c) {
             // The letters are fine in an id, so the length of 101 is what gets it refused.
             editProfile(c, [](QJsonObject& p) { p["id"] = QString(101, QLatin1Char('a')); });
         },
         kInvalid},
        {"brand of 120",
         [](QJsonObject& c) {
             // The accepted side of the limit; the next row has one character more.
             editProfile(c, [](QJsonObject& p) { p["brand"] = QString(120, QLatin1Char('b')); });
         },
         {}},
        {"brand of 121",
         [&](QJsonObject& c) { editProfile(c, [&](QJsonObject& p) { p["brand"] = brand121; }); },
         kInvalid},
        {"blank label",
         [](QJsonObject& c) { editProfile(c, [](QJsonObject& p) { p["modelLabel"] = "  "; }); },
         kInvalid},
        {"tab in label",
         [](QJsonObject& c) { editProfile(c, [](QJsonObject& p) { p["modelLabel"] = "A\tB"; }); },
         kInvalid},
        {"unknown profile member",
         [](QJsonObject& c) { editProfile(c, [](QJsonObject& p) { p["notes"] = "x"; }); },
         kInvalid},
        {"match missing",
         [](QJsonObject& c) { editProfile(c, [](QJsonObject& p) { p.remove("match"); }); },
         kInvalid},
        {"32 models",
         [](QJsonObject& c) {
             // The accepted side of the limit: 32 entries, m0 to m31.
             editMember(c, "match", [](QJsonObject& m) { m["models"] = texts(32, "m"); });
         },
         {}},
        {"33 models",
         [](QJsonObject& c) {
             // One entry more than the row before, m0 to m32.
             editMember(c, "match", [](QJsonObject& m) { m["models"] = texts(33, "m"); });
         },
         kInvalid},
        {"model of 513",
         [](QJsonObject& c) {
             editMember(c, "match", [](QJsonObject& m) {
                 // A single entry, so the length of the text is at fault and not the length of the
                 // list.
                 m["models"] = QJsonArray{QString(513, QLatin1Char('m'))};
             });
         },
         kInvalid},
        {"families missing",
         [](QJsonObject& c) {
             // An absent list is not the same as an empty one: the unchanged catalogue has empty
             // families and passes.
             editMember(c, "match", [](QJsonObject& m) { m.remove("families"); });
         },
         kInvalid},
        {"extra match list",
         [](QJsonObject& c) {
             // The list is empty and would match nothing, but an unknown name is refused whatever
             // it holds.
             editMember(c, "match", [](QJsonObject& m) { m["serials"] = QJsonArray(); });
         },
         kInvalid},
        {"prefix with a letter",
         [](QJsonObject& c) {
             // Only the last arc is not a number, so a check of the beginning alone would miss it.
             editMember(c, "match", [](QJsonObject& m) {
                 m["objectIdPrefixes"] = QJsonArray{"1.3.6.1.4.1.x"};
             });
         },
         kInvalid},
        {"prefix of two arcs",
         [](QJsonObject& c) {
             // Numeric throughout, but too short to be accepted as a prefix; the next row passes
             // with seven arcs.
             editMember(c, "match",
                        [](QJsonObject& m) { m["objectIdPrefixes"] = QJsonArray{"1.3"}; });
         },
         kInvalid},
        {"prefix only",
         [](QJsonObject& c) {
             // The vendor reader is satisfied by an entry in any one place: here the models are
             // emptied and a single prefix takes over.
             editMember(c, "match", [](QJsonObject& m) {
                 m["models"] = QJsonArray();
                 m["objectIdPrefixes"] = QJsonArray{"1.3.6.1.4.1.367"};
             });
         },
         {}},
        {"vendor reader without match entries",
         [](QJsonObject& c) {
             // Now the three match lists are empty. The "generic" profile of the same catalogue
             // has empty lists too and passes, so the demand for an entry depends on the reader.
             editProfile(c, [](QJsonObject& p) { p["readerId"] = "pantum-web"; });
             editMember(c, "match", [](QJsonObject& m) { m["models"] = QJsonArray(); });
         },
         kInvalid},
        {"unknown reader",
         [](QJsonObject& c) {
             // The reader id has to be a known one; looking like the others is not enough.
             editProfile(c, [](QJsonObject& p) { p["readerId"] = "xerox-web"; });
         },
         kInvalid},
        {"port 0",
         [](QJsonObject& c) { editMember(c, "connection", [](QJsonObject& n) { n["port"] = 0; }); },
         kInvalid},
        {"version 2C",
         [](QJsonObject& c) {
             // Case matters: "2c" is what the unchanged catalogue uses.
             editMember(c, "connection", [](QJsonObject& n) { n["version"] = "2C"; });
         },
         kInvalid},
        {"connection member",
         [](QJsonObject& c) {
             // The connection takes no unknown members either, even with a plausible name and
             // value.
             editMember(c, "connection", [](QJsonObject& n) { n["timeout"] = 5; });
         },
         kInvalid},
        {"counter OIDs",
         [](QJsonObject& c) {
             // This member is optional: the unchanged profile has none and passes as well.
             editProfile(c, [](QJsonObject& p) {
                 p["counterOids"] = QJsonObject{{"unit", "sheets"}, {"total", "1.3.6.1.4.1.1.1"}};
             });
         },
         {}},
        {"counter unit pages",
         [](QJsonObject& c) {
             // Differs from the accepted row only in the unit, so the unit is what is refused.
             editProfile(c, [](QJsonObject& p) {
                 p["counterOids"] = QJsonObject{{"unit", "pages"}, {"total", "1.3.6.1.4.1.1.1"}};
             });
         },
         kInvalid},
        {"counter member",
         [](QJsonObject& c) {
             // A counter name outside the known ones is refused, although its OID is the one
             // accepted under "total".
             editProfile(c, [](QJsonObject& p) {
                 p["counterOids"] = QJsonObject{{"unit", "sheets"}, {"duplex", "1.3.6.1.4.1.1.1"}};
             });
         },
         kInvalid},
    };
    for (const auto& c : cases) {
        // Each row gets a newly built catalogue, so changes do not add up.
        QJsonObject catalog = smallCatalog();
        c.change(catalog);
        // Kept to show that validation leaves its argument alone, for refused catalogues as well
        // as accepted ones.
        const QJsonObject before = catalog;
        const Result<QJsonObject> result = validateSupportCatalog(catalog, "0.1.0");
        EXPECT_EQ(catalog, before) << c.name;
        if (c.message.isEmpty()) {
            ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message.toStdString();
            // An accepted catalogue comes back as it was given, with nothing added, dropped or
            // normalised.
            EXPECT_EQ(result.value(), catalog) << c.name;
        } else {
            ASSERT_FALSE(result.ok()) << c.name;
            // Compares code and message together.
            EXPECT_EQ(result.error(), (Error{"invalid-profile", c.message})) << c.name;
        }
    }
}

// "0.1" lacks the third part. The catalogue itself is good, but without a readable version of its
// own the collector cannot compare, and the answer is "invalid", not "incompatible".
TEST(SupportCatalogTest, UnreadableCollectorVersionRefusesEveryCatalogue) {
    const Result<QJsonObject> result = validateSupportCatalog(smallCatalog(), "0.1");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), (Error{"invalid-profile", kInvalid}));
}

// Pins the content of the catalogue built into the program. Adding or removing a profile means
// updating the id list, the counts and the size below together.
TEST(SupportCatalogTest, ShippedCatalogueHoldsTheListedProfiles) {
    const QJsonObject catalog = loadBundledProfiles();
    // The shipped catalogue gets no exemption from the rules a downloaded one has to meet.
    const Result<QJsonObject> valid = validateSupportCatalog(catalog, "0.1.0");
    ASSERT_TRUE(valid.ok()) << valid.error().message.toStdString();
    EXPECT_EQ(catalog.value("schemaVersion"), QJsonValue(1));
    // The installation tests expect the same number while no catalogue is installed, so raising it
    // here means changing it there too.
    EXPECT_EQ(catalog.value("revision"), QJsonValue(4));
    EXPECT_EQ(catalog.value("minCollectorVersion"), QJsonValue("0.1.0"));

    // The order is part of the expectation: a profile that moves fails the test just like one that
    // is missing.
    const QStringList expectedIds = {"generic",
                                     "ricoh-im-c5500",
                                     "ricoh-im-c300",
                                     "ricoh-mp-c6004ex",
                                     "pantum-cm270adn",
                                     "pantum-bm320adn",
                                     "pantum-bp5100",
                                     "pantum-bm5100",
                                     "pantum-bp5200",
                                     "pantum-bm5200",
                                     "ricoh-mp-c2004",
                                     "ricoh-mp-c2504",
                                     "ricoh-mp-c3004",
                                     "ricoh-mp-c3504",
                                     "ricoh-mp-c4504",
                                     "ricoh-mp-c5504",
                                     "ricoh-mp-c6004",
                                     "ricoh-im-c2000",
                                     "ricoh-im-c2500",
                                     "ricoh-im-c3000",
                                     "ricoh-im-c3500",
                                     "ricoh-im-c4500",
                                     "ricoh-im-c6000",
                                     "ricoh-im-c2010",
                                     "ricoh-im-c2510",
                                     "ricoh-im-c3010",
                                     "ricoh-im-c3510",
                                     "ricoh-im-c4510",
                                     "ricoh-im-c5510",
                                     "ricoh-im-c6010",
                                     "ricoh-im-c431",
                                     "ricoh-im-c431f",
                                     "canon-ir-adv-c3320",
                                     "canon-ir-adv-c3325",
                                     "canon-ir-adv-c3330",
                                     "canon-ir-adv-c5535",
                                     "canon-ir-adv-c5540",
                                     "canon-ir-adv-c5550",
                                     "canon-ir-adv-c5560",
                                     "canon-ir-adv-dx-c5840",
                                     "canon-ir-adv-dx-c5850",
                                     "canon-ir-adv-dx-c5860",
                                     "canon-ir-adv-dx-c5870",
                                     "canon-ir-adv-dx-c3926",
                                     "canon-ir-adv-dx-c3930",
                                     "canon-ir-adv-dx-c3935",
                                     "canon-imageforce-520",
                                     "canon-imageforce-520z",
                                     "canon-imageforce-610",
                                     "canon-imageforce-610z",
                                     "canon-imageforce-6155",
                                     "canon-imageforce-6160",
                                     "canon-imageforce-6170",
                                     "canon-imageforce-710",
                                     "canon-imageforce-710z",
                                     "canon-imageforce-8105",
                                     "canon-imageforce-8105p",
                                     "canon-imageforce-8186",
                                     "canon-imageforce-8186p",
                                     "canon-imageforce-8195",
                                     "canon-imageforce-8195p",
                                     "canon-imageforce-c3150",
                                     "canon-imageforce-c331",
                                     "canon-imageforce-c331z",
                                     "canon-imageforce-c431",
                                     "canon-imageforce-c431z",
                                     "canon-imageforce-c5140",
                                     "canon-imageforce-c5150",
                                     "canon-imageforce-c5160",
                                     "canon-imageforce-c5170",
                                     "canon-imageforce-c521",
                                     "canon-imageforce-c521z",
                                     "canon-imageforce-c611",
                                     "canon-imageforce-c611z",
                                     "canon-imageforce-c7165",
                                     "canon-imageforce-1440",
                                     "canon-imageforce-1440f",
                                     "canon-imageforce-1440p",
                                     "canon-imageforce-1440pr",
                                     "canon-imageforce-c1333",
                                     "canon-imageforce-c1333f",
                                     "canon-imageforce-c1333p",
                                     "hp-laserjet-pro-m402",
                                     "hp-laserjet-pro-m404",
                                     "hp-laserjet-pro-m405",
                                     "hp-laserjet-pro-mfp-m426",
                                     "hp-laserjet-pro-mfp-m428",
                                     "hp-laserjet-pro-mfp-m429",
                                     "hp-color-laserjet-pro-m252",
                                     "hp-color-laserjet-pro-m254",
                                     "hp-color-laserjet-pro-m255",
                                     "hp-color-laserjet-pro-m452",
                                     "hp-color-laserjet-pro-m454",
                                     "hp-color-laserjet-pro-mfp-m277",
                                     "hp-color-laserjet-pro-mfp-m280",
                                     "hp-color-laserjet-pro-mfp-m282",
                                     "hp-color-laserjet-pro-mfp-m479",
                                     "hp-laserjet-enterprise-m406",
                                     "hp-laserjet-enterprise-m507",
                                     "hp-laserjet-enterprise-m612",
                                     "hp-laserjet-enterprise-mfp-m430",
                                     "hp-color-laserjet-enterprise-m455",
                                     "hp-color-laserjet-enterprise-m554",
                                     "hp-color-laserjet-enterprise-m751",
                                     "hp-color-laserjet-enterprise-m856",
                                     "hp-color-laserjet-enterprise-5700",
                                     "hp-color-laserjet-enterprise-6700",
                                     "hp-color-laserjet-enterprise-mfp-m480",
                                     "hp-color-laserjet-enterprise-mfp-m776",
                                     "hp-color-laserjet-enterprise-mfp-5800",
                                     "hp-color-laserjet-enterprise-mfp-6800",
                                     "hp-color-laserjet-managed-e45028",
                                     "hp-color-laserjet-managed-e75245",
                                     "hp-color-laserjet-managed-e85055",
                                     "hp-color-laserjet-managed-mfp-e47528",
                                     "hp-laserjet-managed-e40040",
                                     "hp-laserjet-managed-e50145",
                                     "hp-laserjet-managed-mfp-e42540",
                                     "hp-laserjet-enterprise-mfp-5602",
                                     "hp-laserjet-enterprise-mfp-6600",
                                     "xerox-versalink-b400",
                                     "xerox-versalink-b405",
                                     "xerox-versalink-c7000",
                                     "xerox-versalink-c7020",
                                     "xerox-versalink-c7025",
                                     "xerox-versalink-c7030",
                                     "xerox-versalink-c7120",
                                     "xerox-versalink-c7125",
                                     "xerox-versalink-c7130",
                                     "xerox-versalink-b7025",
                                     "xerox-versalink-b7030",
                                     "xerox-versalink-b7035",
                                     "xerox-versalink-b7125",
                                     "xerox-versalink-b7130",
                                     "xerox-versalink-b7135",
                                     "xerox-versalink-c400",
                                     "xerox-versalink-c405",
                                     "xerox-versalink-c500",
                                     "xerox-versalink-c505",
                                     "xerox-versalink-c600",
                                     "xerox-versalink-c605",
                                     "xerox-versalink-b600",
                                     "xerox-versalink-b605",
                                     "xerox-versalink-b610",
                                     "xerox-versalink-b615",
                                     "xerox-versalink-b620",
                                     "xerox-versalink-b625",
                                     "xerox-versalink-c8000",
                                     "xerox-versalink-c9000",
                                     "xerox-altalink-b8045",
                                     "xerox-altalink-b8055",
                                     "xerox-altalink-b8065",
                                     "xerox-altalink-b8075",
                                     "xerox-altalink-b8090",
                                     "xerox-altalink-b8145",
                                     "xerox-altalink-b8155",
                                     "xerox-altalink-b8170",
                                     "xerox-altalink-b8245",
                                     "xerox-altalink-b8255",
                                     "xerox-altalink-b8270",
                                     "xerox-altalink-c8030",
                                     "xerox-altalink-c8035",
                                     "xerox-altalink-c8045",
                                     "xerox-altalink-c8055",
                                     "xerox-altalink-c8070",
                                     "xerox-altalink-c8130",
                                     "xerox-altalink-c8135",
                                     "xerox-altalink-c8145",
                                     "xerox-altalink-c8155",
                                     "xerox-altalink-c8170",
                                     "xerox-altalink-c8230",
                                     "xerox-altalink-c8235",
                                     "xerox-altalink-c8245",
                                     "xerox-altalink-c8255",
                                     "xerox-altalink-c8270",
                                     "ricoh-standard-snmp",
                                     "canon-standard-snmp",
                                     "hp-standard-snmp",
                                     "pantum-mib"};
    // Gathered in catalogue order for the comparison with the list above.
    QStringList ids;
    QMap<QString, int> brands;
    QMap<QString, int> readers;
    for (const QJsonValue& entry : catalog.value("profiles").toArray()) {
        const QJsonObject profile = entry.toObject();
        const QString id = profile.value("id").toString();
        ids.append(id);
        // A key seen for the first time is created with 0 and then raised to 1, so the maps hold
        // just the names that occur.
        ++brands[profile.value("brand").toString()];
        ++readers[profile.value("readerId").toString()];
        // The shipped profiles use one and the same connection, although the format would allow
        // another port or version for each.
        EXPECT_EQ(profile.value("connection"),
                  QJsonValue(QJsonObject{{"port", 161}, {"version", "2c"}}))
            << id.toStdString();
        const QJsonObject match = profile.value("match").toObject();
        // Elsewhere the two lists are equal, entry by entry and in the same order; this profile is
        // the one exempted.
        if (id != "pantum-mib") {
            EXPECT_EQ(match.value("families"), match.value("models")) << id.toStdString();
        }
    }
    // Comparing whole lists also catches a duplicate or an additional profile.
    EXPECT_EQ(ids, expectedIds);
    // The counts add up to 179 profiles: 55 + 51 + 39 + 26 + 7 + 1. A misspelt brand would show up
    // as an entry of its own and fail the comparison.
    const QMap<QString, int> expectedBrands = {{"Xerox", 55}, {"Canon", 51}, {"HP", 39},
                                               {"Ricoh", 26}, {"Pantum", 7}, {"Generic", 1}};
    // The same 179 profiles by reader: 171 + 4 + 3 + 1. When a profile moves to another reader,
    // two of these numbers change and the brands stay as they are.
    const QMap<QString, int> expectedReaders = {
        {"generic", 171}, {"pantum-snmp", 4}, {"ricoh-web", 3}, {"pantum-web", 1}};
    EXPECT_EQ(brands, expectedBrands);
    EXPECT_EQ(readers, expectedReaders);

    // The leading ":/" names a file compiled into the program, so this examines the embedded copy
    // and not the one in the source tree.
    const QResource resource(":/printer-support/bundled_profiles.json");
    // Qt can also embed a file uncompressed or with another algorithm, so this holds the build to
    // one choice.
    EXPECT_EQ(resource.compressionAlgorithm(), QResource::ZlibCompression);
    // The size in bytes before compression. An edit that changes the length of the JSON, even by
    // whitespace, needs a new number here.
    EXPECT_EQ(resource.uncompressedSize(), 98619);
}

// Keeps script and committed file in step: a manual edit of the JSON, or a change in the script
// without running it again, fails here.
TEST(SupportCatalogTest, CommittedCatalogueIsTheGeneratorOutput) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    // The script is told where to write, so the output lands in the temporary directory and the
    // committed file is only read.
    const QString output = directory.filePath("bundled_profiles.json");
    QProcess generator;
    // The absolute path avoids a search through PATH, and the arguments go to the program as a
    // list, without a shell in between.
    generator.start("/usr/bin/python3",
                    {test::sourcePath("monitoring/catalog/generate_bundled_catalog.py"), output});
    // Also false when the interpreter could not be started, so a machine without it fails here
    // instead of comparing nothing.
    ASSERT_TRUE(generator.waitForFinished(30000));
    // The script's own error output goes into the failure message, since a bare exit code would
    // explain little.
    ASSERT_EQ(generator.exitCode(), 0) << generator.readAllStandardError().toStdString();
    QFile generated(output);
    // Read from the source tree, not from the embedded resource, so the comparison is with the
    // file under version control.
    QFile committed(test::sourcePath("monitoring/catalog/bundled_profiles.json"));
    ASSERT_TRUE(generated.open(QIODevice::ReadOnly));
    ASSERT_TRUE(committed.open(QIODevice::ReadOnly));
    // Byte for byte, so the order of members and the whitespace count too. Comparing inside the
    // condition keeps a failure from printing both files, of nearly 100 kB each.
    EXPECT_TRUE(generated.readAll() == committed.readAll());
}

}  // namespace
}  // namespace orv
