/*
 * Tests decodeReadings, which turns the raw results of reading a printer into a snapshot of
 * sections. Cases come from JSON files: rawReadings completes each case's partial input with
 * defaults, the decoder runs, and the snapshot is compared at the pointers the case names. A
 * second test feeds empty and wrongly typed input and checks that the snapshot keeps its full
 * shape.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include "monitoring/readings/readings_decoder.h"
#include "tests/support/peer_env.h"

namespace {

// The streams that rawReadings fills in when a case leaves them out.
const char* const kStandardStreams[] = {"model",  "serial", "supplies", "counters",
                                        "status", "bits",   "alerts"};

QString compact(const QJsonValue& value) {
    // A JSON document needs an array or object at the top, so the value is wrapped and the
    // brackets are cut off again: 5 becomes [5] and then 5. An undefined value comes out as null,
    // so callers must test for absence separately.
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

// A case's raw readings over a reachable printer whose standard walks all ended empty; a null
// override removes the member.
QJsonObject rawReadings(const QJsonObject& overrides) {
    QJsonObject config{{"id", "printer-1"},
                       {"name", "Front office"},
                       {"host", "192.0.2.10"},
                       {"port", 161},
                       {"version", "2c"}};
    // Merged member by member, so a case can change the port alone and keep the other defaults.
    const QJsonObject configOverrides = overrides.value("config").toObject();
    for (auto it = configOverrides.begin(); it != configOverrides.end(); ++it) {
        if (it.value().isNull())
            config.remove(it.key());
        else
            config.insert(it.key(), it.value());
    }
    // Streams are replaced whole: one given by the case stays as it is, and only missing names are
    // added as complete and empty.
    QJsonObject streams = overrides.value("streams").toObject();
    for (const char* name : kStandardStreams) {
        if (!streams.contains(name))
            streams.insert(name, QJsonObject{{"values", QJsonObject{}}, {"complete", true}});
    }
    QJsonObject raw{
        {"attemptedAt", "2024-05-01T10:00:00.000Z"}, {"reachable", true}, {"limit", false}};
    // This also copies the case's partial "config" and "streams" into raw. The two inserts after
    // the loop must come last to put the completed versions back, so a null for either gives the
    // defaults instead of removing it.
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        if (it.value().isNull())
            raw.remove(it.key());
        else
            raw.insert(it.key(), it.value());
    }
    raw.insert("config", config);
    raw.insert("streams", streams);
    return raw;
}

// The value at a JSON pointer such as /printCounts/total/value; undefined when absent.
QJsonValue at(const QJsonValue& root, const QString& pointer) {
    QJsonValue current = root;
    // Empty parts are skipped, so the leading slash is harmless and an empty pointer returns the
    // root.
    for (const QString& part : pointer.split('/', Qt::SkipEmptyParts)) {
        if (current.isArray()) {
            bool ok = false;
            const int index = part.toInt(&ok);
            // An index that is negative, past the end or not a number counts as absent, not as an
            // error.
            if (!ok || index < 0 || index >= current.toArray().size()) return QJsonValue::Undefined;
            current = current.toArray().at(index);
        } else if (current.isObject() && current.toObject().contains(part)) {
            current = current.toObject().value(part);
        } else {
            return QJsonValue::Undefined;
        }
    }
    return current;
}

// Keeps the file name beside the case so that a failure can be traced to its fixture.
struct FixtureCase {
    QString file;
    QJsonObject body;
};

QList<FixtureCase> fixtureCases() {
    QList<FixtureCase> cases;
    const QDir dir(orv::test::sourcePath("tests/fixtures/readings"));
    // Sorted by name to keep the order of cases the same on each run.
    for (const QString& file : dir.entryList({"*.json"}, QDir::Files, QDir::Name)) {
        QFile input(dir.filePath(file));
        if (!input.open(QIODevice::ReadOnly)) {
            // Reports the file and goes on, so one bad fixture fails the test without hiding the
            // others.
            ADD_FAILURE() << "cannot read " << file.toStdString();
            continue;
        }
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(input.readAll(), &error);
        if (!document.isObject()) {
            ADD_FAILURE() << file.toStdString() << ": " << error.errorString().toStdString();
            continue;
        }
        for (const QJsonValue& c : document.object().value("cases").toArray())
            cases.append({file, c.toObject()});
    }
    return cases;
}

// Every fixture case decodes its raw readings and states values at JSON pointers of the
// snapshot ("expect") and pointers that must be absent ("absent").
TEST(DecodeReadings, FixtureCases) {
    const QList<FixtureCase> cases = fixtureCases();
    // A missing or empty fixture folder gives no cases, which would otherwise pass unnoticed.
    ASSERT_FALSE(cases.isEmpty());
    for (const FixtureCase& c : cases) {
        const QString name = c.file + ": " + c.body.value("name").toString();
        SCOPED_TRACE(name.toStdString());
        const auto snapshot = orv::decodeReadings(rawReadings(c.body.value("raw").toObject()));
        ASSERT_TRUE(snapshot.ok());
        const QJsonObject expect = c.body.value("expect").toObject();
        // A case that expects nothing would check nothing, so it counts as a failure.
        EXPECT_FALSE(expect.isEmpty());
        for (auto it = expect.begin(); it != expect.end(); ++it) {
            const QJsonValue actual = at(snapshot.value(), it.key());
            // Needed beside the text comparison, where an absent value and an expected null look
            // the same.
            EXPECT_FALSE(actual.isUndefined()) << it.key().toStdString() << " is absent";
            EXPECT_EQ(compact(actual).toStdString(), compact(it.value()).toStdString())
                << "at " << it.key().toStdString();
        }
        for (const QJsonValue& pointer : c.body.value("absent").toArray()) {
            EXPECT_TRUE(at(snapshot.value(), pointer.toString()).isUndefined())
                << pointer.toString().toStdString() << " is present";
        }
    }
}

TEST(DecodeReadings, BuildsEverySectionFromGarbage) {
    const QStringList expectedKeys = {
        "attemptedAt", "counterProfile", "countSources", "counters",  "diagnostics",
        "errors",      "model",          "printCounts",  "printerId", "reachable",
        "serial",      "status",         "supplies"};
    // An empty object, members of the wrong type, and a plain default reading must all decode
    // successfully to the same set of sections.
    for (const QJsonObject& raw :
         {QJsonObject{}, QJsonObject{{"streams", 5}, {"config", "x"}, {"reachable", "yes"}},
          rawReadings({})}) {
        const auto snapshot = orv::decodeReadings(raw);
        ASSERT_TRUE(snapshot.ok());
        QStringList keys = snapshot.value().keys();
        keys.removeAll("printerId");  // copied only when the configuration has one
        QStringList expected = expectedKeys;
        expected.removeAll("printerId");
        keys.sort();
        expected.sort();
        EXPECT_EQ(keys, expected) << compact(snapshot.value()).toStdString();
        for (const char* name : {"model", "serial", "supplies", "counters", "status"}) {
            const QJsonObject section = snapshot.value().value(name).toObject();
            // The names are listed alphabetically because keys() returns them sorted.
            EXPECT_EQ(section.keys(), (QStringList{"availability", "observedAt", "value"}));
        }
    }
}

}  // namespace
