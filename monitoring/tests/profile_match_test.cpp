/*
 * Tests how a printer's reported model text and object id are matched to one catalogue profile,
 * how that profile completes an automatically set up printer, and how addresses are normalised.
 * Most matching tests build a catalogue and a query, run matchPrinterProfile and compare the text
 * from outcome, which is a profile id or an error message. Other tests repeat matches over valid
 * and invalid catalogues, in turn and from several threads, because an answer must depend on the
 * catalogue's content and not on what was matched before. Resolution is checked against a
 * configuration assembled from the match itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>

#include "monitoring/catalog/bundled_profiles.h"
#include "monitoring/catalog/printer_address.h"
#include "monitoring/catalog/profile_match.h"

namespace orv {
namespace {

// With no models, families or prefixes and the default reader, the result acts as the fallback
// that is chosen when nothing else matches.
QJsonObject profileOf(const QString& id, const QStringList& models,
                      const QStringList& families = {}, const QStringList& prefixes = {},
                      const QString& reader = "generic") {
    return {{"id", id},
            {"brand", "Acme"},
            {"modelLabel", "Acme " + id},
            {"match", QJsonObject{{"models", QJsonArray::fromStringList(models)},
                                  {"families", QJsonArray::fromStringList(families)},
                                  {"objectIdPrefixes", QJsonArray::fromStringList(prefixes)}}},
            {"connection", QJsonObject{{"port", 161}, {"version", "2c"}}},
            {"readerId", reader}};
}

// The collector accepts a minimum version of 0.1.0; the tests below show 0.1.1 being refused.
QJsonObject catalogOf(const QJsonArray& profiles) {
    return {{"schemaVersion", 1},
            {"revision", 3},
            {"minCollectorVersion", "0.1.0"},
            {"profiles", profiles}};
}

// The chosen profile's id, or the error message.
QString outcome(const Result<QJsonObject>& result) {
    // The code is checked here for each failure, so callers need to compare only the message and
    // one expected column covers both outcomes.
    if (!result.ok()) {
        EXPECT_EQ(result.error().code, "invalid-profile");
        return result.error().message;
    }
    return result.value().value("id").toString();
}

TEST(ProfileMatchTest, ShippedCatalogueChoosesTheExpectedProfile) {
    const QJsonObject catalog = loadBundledProfiles();
    // Model text is compared without regard to case or repeated blanks, and a family must end at a
    // word: "Pantum P3010DW" belongs to Pantum, "PantumX 1" does not. An exact model takes no
    // suffix, so "RICOH IM C300F" falls to generic. From a device id string the maker and model
    // are joined, "HP" and "LaserJet Pro M404dn" giving "HP LaserJet Pro M404dn", and a maker
    // already in the model is not doubled. Without the semicolon that closes MDL the string is not
    // taken apart.
    const struct {
        QString model;
        QString objectId;
        // "Unlisted 1" matches no model, which leaves the object id to decide. Prefixes are
        // compared by whole numbers between dots: the prefix ending in 1.1 covers itself and 1.1.5
        // but not 1.10. In the last row the id points to the B400 and the model to the C405, and
        // the model wins.
        QString expected;
    } cases[] = {
        {"", "", "generic"},
        {"Pantum BP5100DN", "", "pantum-bp5100"},
        {"Pantum P3010DW", "", "pantum-mib"},
        {"Pantum", "", "pantum-mib"},
        {"PantumX 1", "", "generic"},
        {"  ricoh   im \t c300  ", "", "ricoh-im-c300"},
        {"RICOH IM C300F", "", "generic"},
        {"MFG:Xerox;MDL:Xerox VersaLink B400;", "", "xerox-versalink-b400"},
        {"MFG:HP;MDL:LaserJet Pro M404dn;", "", "hp-laserjet-pro-m404"},
        {"mfg: hp ;CMD:PCL;mdl: HP LaserJet Pro M404dn ;", "", "hp-laserjet-pro-m404"},
        {"MFG:HP;MDL:LaserJet Pro M404dn", "", "generic"},
        {"MFG:Pantum;MDL:P3010DW;", "", "pantum-mib"},
        {"HP Color LaserJet Enterprise Flow MFP 6800zfw+", "",
         "hp-color-laserjet-enterprise-mfp-6800"},
        {"Canon iR-ADV C5840i", "", "canon-ir-adv-dx-c5840"},
        {"Unlisted 1", "1.3.6.1.4.1.253.8.62.1.34.1.1.5", "xerox-versalink-b400"},
        {"Unlisted 1", "1.3.6.1.4.1.253.8.62.1.34.1.1", "xerox-versalink-b400"},
        {"Unlisted 1", "1.3.6.1.4.1.253.8.62.1.34.1.10", "generic"},
        {"Unlisted 1", "1.3.6.1.4.1.367.1.1.2", "ricoh-standard-snmp"},
        {"Unlisted 1", "1.3.6.1.4.1.1602.4.7.1", "canon-standard-snmp"},
        {"HP LaserJet Pro M404n", "1.3.6.1.4.1.11.2.3.9.1.2", "hp-laserjet-pro-m404"},
        {"Xerox VersaLink C405", "1.3.6.1.4.1.253.8.62.1.34.1.1", "xerox-versalink-c405"},
    };
    for (const auto& c : cases) {
        const QJsonObject query{{"model", c.model}, {"objectId", c.objectId}};
        EXPECT_EQ(outcome(matchPrinterProfile(catalog, query)), c.expected)
            << c.model.toStdString() << " / " << c.objectId.toStdString();
    }
}

TEST(ProfileMatchTest, QueryMembersThatAreNotTextCountAsEmpty) {
    const QJsonObject catalog = loadBundledProfiles();
    // A missing member, a number and null are each read as empty text, which gives the same answer
    // as the first row of the test above.
    for (const QJsonObject& query :
         {QJsonObject{}, QJsonObject{{"model", 5}, {"objectId", QJsonValue::Null}}}) {
        EXPECT_EQ(outcome(matchPrinterProfile(catalog, query)), "generic");
    }
}

TEST(ProfileMatchTest, TiesAndMissingFallbacks) {
    const QJsonObject fallback = profileOf("fallback", {});
    const QJsonObject familyA = profileOf("family-a", {}, {"Acme"});
    // Differs from family-a only in case, so both match "Acme X1" with equal score.
    const QJsonObject familyB = profileOf("family-b", {}, {"acme"});
    const QJsonObject exact = profileOf("exact", {"Acme X1"});
    // The longer family scores higher, so "Acme X 2" goes to this profile although family-a and
    // family-b tie below it.
    const QJsonObject longFamily = profileOf("long-family", {}, {"Acme X"});
    // A tie matters only at the best score. The same holds for fallbacks: two of them are
    // ambiguous when nothing matches, but harmless once "exact" does.
    const struct {
        const char* name;
        QJsonArray profiles;
        QString model;
        QString expected;
    } cases[] = {
        {"shared family", {fallback, familyA, familyB}, "Acme X1", "Ambiguous printer profile"},
        {"higher score ends the tie", {fallback, familyA, familyB, exact}, "Acme X1", "exact"},
        {"tie beneath the best", {familyA, longFamily, familyB}, "Acme X 2", "long-family"},
        {"same model twice",
         {fallback, exact, profileOf("exact-2", {"ACME  X1"})},
         "acme x1",
         "Ambiguous printer profile"},
        {"no fallback", {familyA, exact}, "Other", "No compatible printer profile"},
        {"two fallbacks",
         {fallback, profileOf("fallback-2", {})},
         "Other",
         "Ambiguous printer profile"},
        {"two fallbacks, one match",
         {fallback, profileOf("fallback-2", {}), exact},
         "Acme X1",
         "exact"},
        {"vendor reader is no fallback",
         {profileOf("vendor", {}, {}, {"1.3.6.1.4.1.9"}, "pantum-snmp")},
         "Other",
         "No compatible printer profile"},
    };
    for (const auto& c : cases) {
        const QJsonObject query{{"model", c.model}, {"objectId", ""}};
        EXPECT_EQ(outcome(matchPrinterProfile(catalogOf(c.profiles), query)), c.expected) << c.name;
        // The second run, with the profiles in reverse, shows that the answer does not depend on
        // their order, so neither the first nor the last of two equals may win silently.
        QJsonArray reversed;
        for (const QJsonValue& profile : c.profiles) reversed.prepend(profile);
        EXPECT_EQ(outcome(matchPrinterProfile(catalogOf(reversed), query)), c.expected)
            << c.name << " (reversed)";
    }
}

TEST(ProfileMatchTest, InvalidCatalogueFailsTheMatch) {
    QJsonObject catalog = loadBundledProfiles();
    catalog.insert("revision", 0);
    EXPECT_EQ(outcome(matchPrinterProfile(catalog, {{"model", "Pantum"}})),
              "Invalid printer support profile");
    // Restores a valid revision first, otherwise the revision error would hide the version error
    // expected next.
    catalog.insert("revision", 4);
    catalog.insert("minCollectorVersion", "0.2.0");
    EXPECT_EQ(outcome(matchPrinterProfile(catalog, {{"model", "Pantum"}})),
              "Incompatible collector version");
}

// Each catalogue's answer, however often and in whatever order it is matched, is its
// validation's; a changed copy of a remembered catalogue is judged afresh.
TEST(ProfileMatchTest, RepeatedMatchesAnswerAsValidation) {
    const QJsonObject valid = catalogOf({profileOf("a", {"Alpha 1"}), profileOf("fallback", {})});
    QJsonObject duplicate = valid;
    // The id "a" appears twice. The query would match the first one, yet the whole catalogue has
    // to be refused.
    duplicate.insert("profiles", QJsonArray{profileOf("a", {"Alpha 1"}), profileOf("a", {})});
    QJsonObject newer = valid;
    newer.insert("minCollectorVersion", "0.1.1");
    const QJsonObject query{{"model", "Alpha 1"}};
    const struct {
        const char* name;
        QJsonObject catalog;
        QString expected;
    } cases[] = {
        {"valid", valid, "a"},
        {"duplicate id", duplicate, "Invalid printer support profile"},
        {"newer collector", newer, "Incompatible collector version"},
        {"shipped", loadBundledProfiles(), "generic"},
    };
    // The first round meets each catalogue for the first time. Later rounds come back to it after
    // others, valid and invalid, have been matched in between.
    for (int round = 0; round < 3; ++round) {
        for (const auto& c : cases) {
            EXPECT_EQ(outcome(matchPrinterProfile(c.catalog, query)), c.expected) << c.name;
            // A copy built anew, sharing nothing with the one matched before.
            const QJsonObject rebuilt =
                QJsonDocument::fromJson(QJsonDocument(c.catalog).toJson()).object();
            EXPECT_EQ(outcome(matchPrinterProfile(rebuilt, query)), c.expected) << c.name;
        }
    }
}

// A large number is written shorter as a double than as an integer of the same value: near the
// size limit the two catalogues validate differently, and each match must say so.
TEST(ProfileMatchTest, EqualCataloguesOfDifferentCompactSizeAnswerApart) {
    // The version 9.0.0 is refused on purpose. A catalogue within the size limit then reports the
    // version, and one over the limit reports an invalid profile, so the message tells which check
    // stopped it. Each padding character adds one byte.
    const auto build = [](const QJsonValue& port, qsizetype padding) {
        QJsonObject odd = profileOf("odd", {});
        odd.insert("connection", QJsonObject{{"port", port}, {"version", "2c"}});
        QJsonObject catalog = catalogOf({odd, profileOf("pad", {QString(padding, 'x')})});
        catalog.insert("minCollectorVersion", "9.0.0");
        return catalog;
    };
    const double large = 1e17;
    const auto sizeOf = [](const QJsonObject& catalog) {
        return QJsonDocument(catalog).toJson(QJsonDocument::Compact).size();
    };
    // The double form stays just under the limit; the integer form goes over it.
    const qsizetype padding = 262144 - 2 - sizeOf(build(large, 0));
    // This form comes to exactly 262142 bytes. The integer form spells out all 18 digits of
    // 100000000000000000 where the double form uses an exponent, and those extra characters exceed
    // the two spare bytes.
    const QJsonObject asDouble = build(large, padding);
    const QJsonObject asInteger = build(qint64(large), padding);
    // Both sizes are asserted first, because the messages below prove nothing unless the
    // catalogues lie on opposite sides of the limit.
    ASSERT_LE(sizeOf(asDouble), 262144);
    ASSERT_GT(sizeOf(asInteger), 262144);
    // The second round asks again after both answers have been given, when a result remembered for
    // one could be mistaken for that of the other.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(outcome(matchPrinterProfile(asDouble, {})), "Incompatible collector version");
        EXPECT_EQ(outcome(matchPrinterProfile(asInteger, {})), "Invalid printer support profile");
    }
}

// The SNMP worker and the main thread match at once.
TEST(ProfileMatchTest, ConcurrentMatchesAnswerAsValidation) {
    const QJsonObject shipped = loadBundledProfiles();
    QJsonObject broken = shipped;
    broken.insert("revision", 0);
    // Threads only count mismatches here; the single check follows after they have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop variable changes while threads
        // run. The rest is shared by reference, so the threads must be joined before these locals
        // go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Each pass makes a catalogue no other pass has, 80 in total from t0i0 to t3i19,
                // mixed with two that all threads share. An answer taken from another thread's
                // catalogue would show a wrong id.
                QJsonObject own = catalogOf({profileOf(QString("t%1i%2").arg(t).arg(i), {"Own"}),
                                             profileOf("fallback", {})});
                const auto ok = [](const Result<QJsonObject>& r, const char* id) {
                    return r.ok() && r.value().value("id") == QLatin1String(id);
                };
                if (!ok(matchPrinterProfile(shipped, {{"model", "Pantum"}}), "pantum-mib")) ++wrong;
                if (matchPrinterProfile(broken, {{"model", "Pantum"}}).ok()) ++wrong;
                const Result<QJsonObject> mine = matchPrinterProfile(own, {{"model", "Own"}});
                if (!mine.ok() ||
                    mine.value().value("id") != QJsonValue(QString("t%1i%2").arg(t).arg(i))) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

// The profile id, revision and sheet counters are leftovers of an earlier setup, which resolution
// has to replace or remove.
QJsonObject automaticConfig(const QString& model) {
    return {
        {"id", "p1"},
        {"name", "Front desk"},
        {"host", "10.0.0.5"},
        {"port", 161},
        {"version", "2c"},
        {"counterOids", QJsonObject{{"unit", "sheets"}, {"total", "1.3.6.1.2.1.43.10.2.1.4.1.1"}}},
        {"automaticSetup", true},
        {"profileId", "old"},
        {"profileRevision", 1},
        {"detectedModel", model},
        {"detectedObjectId", ""}};
}

TEST(ProfileMatchTest, ResolutionCompletesAutomaticallySetUpPrinters) {
    const QJsonObject catalog = loadBundledProfiles();
    const QString pantumTotal = "1.3.6.1.4.1.40093.10.3.1.4";
    const struct {
        QString model;
        QString profileId;
        // Undefined means that the resolved configuration must have no counterOids at all.
        QJsonValue counterOids;
        const char* readingProfile;  // SHA-256 of the compact {"counterOids", "readerId"}
    } cases[] = {
        {"Pantum BP5100DW", "pantum-bp5100",
         QJsonObject{{"unit", "impressions"}, {"total", pantumTotal}, {"mono", pantumTotal}},
         "86e3c61eea9020764ba2af966da6c1edfa3ff2aac80767f60bfc6929d31c6abf"},
        {"Pantum P3010DW", "pantum-mib", QJsonValue::Undefined,
         "9d8ca34d4e0188b8aaa6f74ae6a3524e43c125e3f9e300cd7a1ae90f8cb9f290"},
    };
    for (const auto& c : cases) {
        const QJsonObject config = automaticConfig(c.model);
        const Result<QJsonObject> resolved = resolveReadingProfile(catalog, config);
        ASSERT_TRUE(resolved.ok()) << resolved.error().message.toStdString();
        QJsonObject expected = config;
        // The resolver has to embed the same profile that a direct match on the detected model
        // returns.
        const QJsonObject profile = unwrap(matchPrinterProfile(catalog, {{"model", c.model}}));
        ASSERT_EQ(profile.value("id"), QJsonValue(c.profileId));
        expected.insert("profileId", c.profileId);
        // This is the revision of the bundled catalogue, so it has to change together with that
        // catalogue.
        expected.insert("profileRevision", 4);
        expected.insert("readerProfile", profile);
        // Removed before the profile's own counters are added, so the old sheet counters must
        // vanish even when the profile brings none, as with pantum-mib.
        expected.remove("counterOids");
        if (!c.counterOids.isUndefined()) expected.insert("counterOids", c.counterOids);
        // The digest is fixed text, so a change to the profile's counters or reader id shows up
        // here.
        expected.insert("readingProfile", QString::fromLatin1(c.readingProfile));
        EXPECT_EQ(resolved.value(), expected) << c.model.toStdString();
    }
}

TEST(ProfileMatchTest, ResolutionLeavesOtherPrintersAlone) {
    // This catalogue cannot pass validation. Success with it shows that the configuration was
    // returned before the catalogue was judged.
    const QJsonObject broken{{"schemaVersion", 2}};
    // Only the boolean true turns resolution on; false, the text "true" and a missing member do
    // not.
    for (const QJsonValue& flag :
         {QJsonValue(false), QJsonValue("true"), QJsonValue(QJsonValue::Undefined)}) {
        QJsonObject config = automaticConfig("Pantum");
        config.remove("automaticSetup");
        if (!flag.isUndefined()) config.insert("automaticSetup", flag);
        const Result<QJsonObject> resolved = resolveReadingProfile(broken, config);
        ASSERT_TRUE(resolved.ok());
        EXPECT_EQ(resolved.value(), config);
    }
    // The counterpart: with the flag set, the same catalogue makes resolution fail.
    const Result<QJsonObject> failed = resolveReadingProfile(broken, automaticConfig("Pantum"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), (Error{"invalid-profile", "Invalid printer support profile"}));
}

TEST(ProfileMatchTest, AddressesAreNormalised) {
    const struct {
        QString text;
        QString expected;  // the host, or the error message
        bool ok;
    } cases[] = {
        {"  192.168.1.20 ", "192.168.1.20", true},
        {"FE80:0:0:0:0:0:0:0001", "fe80::1", true},
        {" 2001:DB8::A ", "2001:db8::a", true},
        {"fe80::1%eth0", "Invalid printer address", false},
        {" Printer-1.Local ", "printer-1.local", true},
        {"PRINTER", "printer", true},
        {"", "Enter a printer IP address or hostname", false},
        {"   ", "Enter a printer IP address or hostname", false},
        {"300.1.1.1", "Enter a printer IP address or hostname", false},
        {"printer..local", "Enter a printer IP address or hostname", false},
        {"http://printer/", "Enter a printer IP address or hostname", false},
    };
    for (const auto& c : cases) {
        const Result<QString> result = normalizePrinterAddress(c.text);
        // Stops at a mismatch, because the branches below read the value or the error according to
        // the expected outcome.
        ASSERT_EQ(result.ok(), c.ok) << c.text.toStdString();
        if (c.ok) {
            EXPECT_EQ(result.value(), c.expected);
        } else {
            EXPECT_EQ(result.error(), (Error{"invalid-profile", c.expected}));
        }
    }
}

}  // namespace
}  // namespace orv
