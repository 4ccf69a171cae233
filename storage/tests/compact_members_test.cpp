/*
 * Checks that object text assembled from ready-made member texts is byte for byte what
 * QJsonDocument writes in compact form. The plain tests take member texts from one object, pass
 * some or none of them back with an object, and compare the result with qtText. The fixture test
 * goes through the database instead: it saves a printer, records one snapshot and reads the stored
 * columns back. Both paths feed on kAwkward, so escapes and non-ASCII text reach the comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QJsonArray>
#include <QJsonDocument>

#include "storage/compact_members.h"
#include "storage/repository.h"
#include "storage/tests/repository_fixture.h"

namespace orv::test {
namespace {

QByteArray qtText(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Values whose text QJsonDocument writes in its own way: escapes, non-ASCII, number forms.
const QString kAwkward = QString::fromUtf8("q\"b\\s/\n\t\x01\u00e9\u2028\xf0\x9f\x98\x80 end");

// QJsonObject keeps its members sorted by key, so the order written here isn't the order in the
// text. The numbers probe formatting limits: 9007199254740993.0 is 2^53 + 1, which a double can't
// hold, so it is already 9007199254740992 before any text is made.
QJsonObject awkwardObject() {
    return {
        {"plain", "text"},
        {"awkward", kAwkward},
        {kAwkward, "a key that needs escapes"},
        {QString::fromUtf8("cl\u00e9"), 1},
        {"", "empty key"},
        {"key-with.punctuation:1", true},
        {"numbers", QJsonArray{0, -1, 1.5, 1e300, 9007199254740993.0, -0.0, 0.1, 4294967295.0,
                               std::numeric_limits<double>::min()}},
        {"nothing", QJsonValue::Null},
        {"no", false},
        {"emptyObject", QJsonObject()},
        {"emptyArray", QJsonArray()},
        {"nested",
         QJsonObject{{"inner", QJsonArray{QJsonObject{{"x", kAwkward}}, QJsonArray{}}}, {"z", 2}}},
    };
}

TEST(CompactMembers, ObjectTextIsQtsCompactTextWhateverIsKnown) {
    const QJsonObject object = awkwardObject();
    const CompactMemberTexts all = compactMemberTexts(object);
    CompactMemberTexts some;
    // With three texts known, compactObjectText has to produce the remaining members itself and
    // still put them in the right places.
    for (const char* key : {"awkward", "numbers", "nested"}) some.insert(key, all.value(key));
    const struct {
        const char* name;
        QJsonObject object;
        CompactMemberTexts known;
    } cases[] = {
        {"all members known", object, all},
        {"some known", object, some},
        {"none known", object, {}},
        {"empty object", QJsonObject(), all},
    };
    // The empty object is passed with a full set of known texts: the expected result is {}, so
    // texts of absent members must not leak in.
    for (const auto& c : cases) {
        EXPECT_EQ(compactObjectText(c.object, c.known), qtText(c.object)) << c.name;
    }
}

// A second object made of some of the first's members and some of its own, as the journal
// payload is made of the latest state's sections.
TEST(CompactMembers, SharedMembersComeOverIntoAnotherObject) {
    const QJsonObject first = awkwardObject();
    const CompactMemberTexts texts = compactMemberTexts(first);
    // The key "plain" exists in both objects with different values. Its text is therefore left out
    // of the shared ones, which cover just the members copied with their values.
    QJsonObject second{{"plain", "its own value"}, {"extra", QJsonArray{kAwkward}}};
    CompactMemberTexts shared;
    for (const char* key : {"awkward", "numbers", "nested"}) {
        second.insert(key, first.value(key));
        shared.insert(key, texts.value(key));
    }
    EXPECT_EQ(compactObjectText(second, shared), qtText(second));
}

class RecordedText : public RepositoryTest {
protected:
    // The base fixture is constructed before this member, so dbPath() can be used in the
    // initializer.
    Repository repository{dbPath()};
};

// The latest state, the history row and the journal payload hold exactly the bytes that
// QJsonDocument writes for them.
TEST_F(RecordedText, StoredTextsAreQtsCompactTexts) {
    QJsonObject config = printerConfig("p1", "192.0.2.10", 161);
    config["referenceId"] = "front-desk";
    expectOk(repository.savePrinter(config, {}));
    const QString at = "2026-03-01T08:00:00.000Z";
    QJsonObject snapshot = sampleSnapshot("p1", at);
    snapshot["model"] = available(kAwkward, at);
    snapshot["supplies"] = available(
        QJsonArray{QJsonObject{{"index", "1.1"}, {"description", kAwkward}, {"level", 1.5e300}}},
        at);
    // This text belongs to the stored state, while the expected journal payload below has an empty
    // diagnostics array.
    snapshot["diagnostics"] = QJsonArray{kAwkward};
    const QJsonObject merged = expectOk(repository.recordSnapshot(snapshot, sampleRegistration()));

    // The shell returns text, so the bytes travel as hex and survive newlines and non-ASCII: 7B7D
    // comes back as {}.
    const auto stored = [&](const QString& sql) {
        return QByteArray::fromHex(shell(sql).toLatin1());
    };
    EXPECT_EQ(stored("SELECT hex(latest) FROM printers"), qtText(merged));
    EXPECT_EQ(stored("SELECT hex(data) FROM snapshots"), qtText(merged));

    // Rebuilds the expected payload from the merged state, not from the snapshot passed in. A
    // listed member that the merged state lacks is left out here too.
    QJsonObject forwarded;
    for (const char* name : {"attemptedAt", "reachable", "model", "serial", "supplies", "counters",
                             "printCounts", "counterProfile", "countSources", "status", "errors"}) {
        if (merged.contains(name)) forwarded[name] = merged[name];
    }
    forwarded["referenceId"] = "front-desk";
    // The payload names the printer cloud-printer-9 in both places, not by the local id p1.
    forwarded["printerId"] = "cloud-printer-9";
    forwarded["diagnostics"] = QJsonArray();
    const QJsonObject payload{{"readings", QJsonArray{QJsonObject{{"printerId", "cloud-printer-9"},
                                                                  {"snapshot", forwarded}}}}};
    EXPECT_EQ(stored("SELECT hex(payload) FROM forwarding_journal"), qtText(payload));
}

}  // namespace
}  // namespace orv::test
