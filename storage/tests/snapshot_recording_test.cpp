/*
 * Feeds snapshots to a Repository and checks what reaches the latest state, the history, the event
 * list and the forwarding journal. The fixture tests start from one saved printer, p1, and record
 * in time order, because each snapshot is merged with the stored latest state and updates the
 * events that earlier ones left open. They read results both from the returned values and straight
 * from the tables. The remaining tests call the merge and event filter functions directly, without
 * a database.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QRegularExpression>

#include "storage/latest_snapshot.h"
#include "storage/printer_event.h"
#include "storage/repository.h"
#include "storage/tests/repository_fixture.h"

namespace orv::test {
namespace {

// In this fixed-width UTC form, text order is also time order.
const QString kT1 = "2026-03-01T08:00:00.000Z";
const QString kT2 = "2026-03-01T08:30:00.000Z";
const QString kT3 = "2026-03-01T09:00:00.000Z";

// Replaces the whole errors member, so the events of a test come only from the entries it passes
// in. The snapshot is taken by value and the caller's copy stays as it was.
QJsonObject withErrors(QJsonObject snapshot, const QJsonObject& bits, const QJsonObject& alerts) {
    snapshot["errors"] = QJsonObject{{"bits", bits}, {"alerts", alerts}};
    return snapshot;
}

// Comparing parsed objects ignores spacing and member order. Text that is not a JSON object gives
// an empty object, which then fails against a filled one.
QJsonObject parsed(const QString& text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

class Recording : public RepositoryTest {
protected:
    // As a member of the derived class it is built after the base's temporary directory and
    // destroyed before it, so the database is closed by the time its directory is deleted.
    Repository repository{dbPath()};

    // Recording is refused for a printer that is not saved, so p1 has to exist first. Its
    // referenceId turns up again in the forwarded payload of the journal test.
    void SetUp() override {
        QJsonObject config = printerConfig("p1", "192.0.2.10", 161);
        config["referenceId"] = "front-desk";
        expectOk(repository.savePrinter(config, {}));
    }
    // Returns the merged snapshot, which can differ from the one handed in when a section failed.
    // If recording fails, the test fails and gets an empty object.
    QJsonObject record(const QJsonObject& snapshot, const QJsonObject& registration = {}) {
        return expectOk(repository.recordSnapshot(snapshot, registration));
    }
    // One line per event: key, source, firstSeen, lastSeen, resolvedAt (empty while open).
    QString eventRows() const {
        // The message stands between source and firstSeen. Sorting by id lists events in the order
        // they were inserted. Without ifnull, an open event's NULL would void its line, and
        // group_concat would silently skip it.
        return shell(
            "SELECT group_concat(key||' '||source||' '||message||' '||firstSeen||' '||"
            "lastSeen||' '||ifnull(resolvedAt,'open'),'\n') FROM (SELECT * FROM events "
            "ORDER BY id)");
    }
    // Compared before and after a refused recording. It includes the text of p1's latest state and
    // the dropped counter, so a partial write shows up even when no row was added.
    QString counts() const {
        return shell(
            "SELECT (SELECT count(*) FROM snapshots),(SELECT count(*) FROM events),"
            "(SELECT count(*) FROM forwarding_journal),(SELECT ifnull(latest,'null') FROM "
            "printers WHERE id='p1'),(SELECT value FROM native_metadata)");
    }
};

TEST_F(Recording, EventsOpenStayWhileUnreadAndResolveWhenGone) {
    const QJsonArray entries{errorEntry("bits:1:5", "Paper jam", "warning"),
                             errorEntry("bits:1:7", "Door open", "critical")};
    record(withErrors(sampleSnapshot("p1", kT1), available(entries, kT1),
                      available(QJsonArray(), kT1)));
    // Neither section was read this time, which says nothing about the conditions themselves. The
    // events therefore stay open, and lastSeen stays at the first time because nobody saw them
    // again.
    record(
        withErrors(sampleSnapshot("p1", kT2), unavailable("failed"), unavailable("unsupported")));
    EXPECT_EQ(eventRows(), "bits:1:5 bits Paper jam " + kT1 + " " + kT1 +
                               " open\n"
                               "bits:1:7 bits Door open " +
                               kT1 + " " + kT1 + " open");
    // An available but empty list is evidence that the conditions are gone. resolvedAt takes the
    // time of this snapshot, while lastSeen keeps the last time the condition was really reported.
    record(withErrors(sampleSnapshot("p1", kT3), available(QJsonArray(), kT3),
                      available(QJsonArray(), kT3)));
    EXPECT_EQ(eventRows(), "bits:1:5 bits Paper jam " + kT1 + " " + kT1 + " " + kT3 +
                               "\n"
                               "bits:1:7 bits Door open " +
                               kT1 + " " + kT1 + " " + kT3);
}

TEST_F(Recording, EventKeysAreKeptPerSourceAndRoutineMessagesStayOut) {
    // The key k appears twice in one source: the later entry wins and a single row remains. The
    // same key under alerts is a separate event. "Sleep Mode" is dropped as a warning but kept as
    // critical.
    const QJsonArray bits{errorEntry("k", "Toner low", "warning"),
                          errorEntry("k", "Toner empty", "critical"),
                          errorEntry("sleep", "Sleep Mode", "warning")};
    const QJsonArray alerts{errorEntry("k", "Toner low", "warning"),
                            errorEntry("hot", "Sleep Mode", "critical")};
    record(withErrors(sampleSnapshot("p1", kT1), available(bits, kT1), available(alerts, kT1)));
    EXPECT_EQ(eventRows(), "k bits Toner empty " + kT1 + " " + kT1 +
                               " open\n"
                               "k alerts Toner low " +
                               kT1 + " " + kT1 +
                               " open\n"
                               "hot alerts Sleep Mode " +
                               kT1 + " " + kT1 + " open");

    // A condition that turns into a routine status text is resolved; a repeated one refreshed.
    const QJsonArray later{errorEntry("k", "Ready to print", "warning")};
    // Seen again while open, alerts k keeps its row and firstSeen, but takes the new message and
    // moves lastSeen to the second time. The hot entry is no longer listed, so it is resolved.
    const QJsonArray laterAlerts{errorEntry("k", "Toner low again", "warning")};
    record(
        withErrors(sampleSnapshot("p1", kT2), available(later, kT2), available(laterAlerts, kT2)));
    EXPECT_EQ(eventRows(), "k bits Toner empty " + kT1 + " " + kT1 + " " + kT2 +
                               "\n"
                               "k alerts Toner low again " +
                               kT1 + " " + kT2 +
                               " open\n"
                               "hot alerts Sleep Mode " +
                               kT1 + " " + kT1 + " " + kT2);

    // A resolved event is not reopened. When bits k comes back it gets a new row, so the table
    // keeps both occurrences; the duplicate inside the list still adds only one.
    record(
        withErrors(sampleSnapshot("p1", kT3), available(bits, kT3), available(QJsonArray(), kT3)));
    EXPECT_EQ(shell("SELECT count(*) FROM events WHERE source='bits' AND key='k'"), "2");
}

// The whole message has to be a routine text, whatever its letter case and outer spaces. A
// three-digit, dash, three-digit prefix and a number in braces at the end are ignored, so "123-456
// Ready to print {3}" is hidden, while "12-456 Ready" and "Idle {x}" are shown. The severity must
// be exactly "critical" to keep a routine text; "Critical" does not count.
TEST(ReportableEvent, RoutineStatusTextsAreHidden) {
    struct Case {
        const char* message;
        const char* severity;
        bool reportable;
    };
    const Case cases[] = {
        {"Sleep Mode", "warning", false},
        {"Sleep Mode", "critical", true},
        {"Sleep Mode", "Critical", false},
        {"123-456 Ready to print {3}", "warning", false},
        {"  idle  ", "warning", false},
        {"POWER SAVING MODE", "", false},
        {"Warm-up", "warning", false},
        {"Processing job", "warning", false},
        {"Paper jam", "warning", true},
        {"Ready to print soon", "warning", true},
        {"12-456 Ready", "warning", true},
        {"Idle {x}", "warning", true},
        {"", "warning", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isReportableEvent(c.message, c.severity), c.reportable)
            << c.message << " / " << c.severity;
    }
}

TEST_F(Recording, EventPagesRunNewestFirstAndSkipRoutineRows) {
    QJsonArray entries;
    // The database is new, so these events get the ids 1 to 5 that the pages below rely on.
    for (int i = 1; i <= 5; ++i)
        entries.append(errorEntry(QString("k%1").arg(i), "Jam", "warning"));
    record(withErrors(sampleSnapshot("p1", kT1), available(entries, kT1),
                      available(QJsonArray(), kT1)));
    // A cursor is the id of the last row already handed out, and 0 starts at the newest. With a
    // limit of 2, cursor 0 gives 5 and 4 and returns 4, which then gives 3 and 2. The short page
    // holding only id 1 still returns a cursor; the end is shown by an empty page with cursor 0.
    struct Page {
        qint64 cursor;
        QList<qint64> ids;
        qint64 next;
    };
    const Page pages[] = {{0, {5, 4}, 4}, {4, {3, 2}, 2}, {2, {1}, 1}, {1, {}, 0}};
    for (const Page& page : pages) {
        const QJsonObject result = expectOk(repository.events("p1", page.cursor, 2));
        QList<qint64> ids;
        for (const QJsonValue& row : result["rows"].toArray()) ids << row["id"].toInteger();
        EXPECT_EQ(ids, page.ids) << page.cursor;
        EXPECT_EQ(result["nextCursor"].toInteger(), page.next) << page.cursor;
    }
    const QJsonObject first = expectOk(repository.events("p1", 0, 1))["rows"][0].toObject();
    // An open event carries resolvedAt as an explicit null, not as a missing member.
    EXPECT_EQ(first, QJsonObject({{"id", 5},
                                  {"printerId", "p1"},
                                  {"source", "bits"},
                                  {"key", "k5"},
                                  {"message", "Jam"},
                                  {"severity", "warning"},
                                  {"firstSeen", kT1},
                                  {"lastSeen", kT1},
                                  {"resolvedAt", QJsonValue::Null}}));

    // Rows written by an earlier build with a routine text are examined but not shown.
    shell("UPDATE events SET message='Idle' WHERE id IN (4,5)");
    // Hidden rows do not use up the limit: with 5 and 4 skipped, the page still fills with 3 and
    // 2. Otherwise a caller would get an empty page here and take it for the end of the list.
    const QJsonObject hidden = expectOk(repository.events("p1", 0, 2));
    EXPECT_EQ(hidden["rows"][0]["id"].toInteger(), 3);
    EXPECT_EQ(hidden["rows"][1]["id"].toInteger(), 2);
    EXPECT_EQ(hidden["nextCursor"].toInteger(), 2);
    // An unknown printer gives an empty page, not an error.
    EXPECT_EQ(expectOk(repository.events("other", 0, 50)),
              QJsonObject({{"rows", QJsonArray()}, {"nextCursor", 0}}));
}

TEST_F(Recording, FailedSectionKeepsItsLastValueInLatestAndHistory) {
    const QJsonObject first = sampleSnapshot("p1", kT1);
    record(first);
    QJsonObject second = sampleSnapshot("p1", kT2);
    // Only "failed" means that a value may still exist and could not be read. "unsupported" is a
    // real answer, so it replaces the earlier status.
    second["supplies"] = unavailable("failed");
    second["status"] = unavailable("unsupported");
    const QJsonObject merged = record(second);

    // The kept section holds the old value with its old observedAt, so a reader can tell how stale
    // it is; only the availability tells of the failure.
    QJsonObject keptSupplies = first["supplies"].toObject();
    keptSupplies["availability"] = "failed";
    EXPECT_EQ(merged["supplies"].toObject(), keptSupplies);
    EXPECT_EQ(merged["supplies"]["observedAt"], kT1);
    EXPECT_EQ(merged["status"].toObject(), unavailable("unsupported"));
    EXPECT_EQ(expectOk(repository.latest("p1")), merged);
    // History stores the merged form too, filed under the time of the new attempt although its
    // supplies date from the first one.
    EXPECT_EQ(parsed(shell("SELECT data FROM snapshots WHERE observedAt='" + kT2 + "'")), merged);
    EXPECT_EQ(shell("SELECT group_concat(observedAt,' ') FROM snapshots"), kT1 + " " + kT2);
}

TEST_F(Recording, NothingIsWrittenForARemovedPrinterOrARefusedSnapshot) {
    const QString empty = counts();
    // The registration passes its checks, so only the missing printer can cause the refusal; the
    // counts compared further down show that no journal row was left behind.
    EXPECT_EQ(repository.recordSnapshot(sampleSnapshot("gone", kT1), sampleRegistration()).error(),
              (Error{"not-found", "Printer was removed"}));

    QJsonObject bad = sampleSnapshot("p1", kT1);
    // The member has to be a boolean, so a string is refused.
    bad["reachable"] = "yes";
    EXPECT_EQ(repository.recordSnapshot(bad, {}).error(),
              (Error{"invalid-input", "Invalid snapshot identity"}));

    // The cap is on the compact text of the snapshot as handed in.
    QJsonObject large = sampleSnapshot("p1", kT1);
    // With an empty string in place, base is the size of everything else. Each x then adds exactly
    // one byte, so 1048577 - base of them land one byte over the cap.
    large["diagnostics"] = QJsonArray{QString()};
    const qsizetype base = QJsonDocument(large).toJson(QJsonDocument::Compact).size();
    large["diagnostics"] = QJsonArray{QString(1048577 - base, 'x')};
    ASSERT_EQ(QJsonDocument(large).toJson(QJsonDocument::Compact).size(), 1048577);
    EXPECT_EQ(repository.recordSnapshot(large, {}).error(),
              (Error{"size-limit", "Snapshot exceeds limit"}));
    // Covers all three refusals above at once.
    EXPECT_EQ(counts(), empty);
    // The cap is inclusive: exactly 1048576 bytes are accepted. This is the single history row
    // counted at the end.
    large["diagnostics"] = QJsonArray{QString(1048576 - base, 'x')};
    EXPECT_TRUE(repository.recordSnapshot(large, {}).ok());

    // Valid JSON, but not an object. Recording needs the stored state for its merge, so it refuses
    // and leaves the damaged record in place instead of overwriting it; the history count stays at
    // 1.
    shell("UPDATE printers SET latest='[]'");
    EXPECT_EQ(repository.recordSnapshot(sampleSnapshot("p1", kT2), {}).error(),
              (Error{"corrupt-data", "Invalid stored record"}));
    EXPECT_EQ(repository.latest("p1").error(), (Error{"corrupt-data", "Invalid stored record"}));
    EXPECT_EQ(shell("SELECT count(*) FROM snapshots"), "1");
    // Unlike recording, asking for the latest state of an unknown printer succeeds with an empty
    // object.
    EXPECT_EQ(expectOk(repository.latest("nobody")), QJsonObject());
}

// The cap counts bytes of compact text, whatever a character takes there: escapes, multi-byte
// UTF-8 and surrogate pairs.
TEST_F(Recording, SizeCapCountsCompactBytesOfEveryCharacter) {
    const struct {
        const char* name;
        QString unit;  // one character and its compact size in bytes
        qsizetype bytes;
    } cases[] = {
        {"ascii", "x", 1},
        {"escaped line feed", "\n", 2},
        {"two-byte", QString::fromUtf8("\u00e9"), 2},
        {"three-byte", QString::fromUtf8("\u20ac"), 3},
        {"surrogate pair", QString::fromUtf8("\xf0\x9f\x98\x80"), 4},
        {"control escape", QString(QChar(0x01)), 6},
    };
    // The accepted snapshots all share one printer and one time, so this also relies on repeated
    // times being allowed in the history.
    for (const auto& c : cases) {
        QJsonObject large = sampleSnapshot("p1", kT1);
        large["diagnostics"] = QJsonArray{QString()};
        const qsizetype base = QJsonDocument(large).toJson(QJsonDocument::Compact).size();
        // The largest accepted size and the smallest refused one.
        for (const qsizetype target : {qsizetype(1048576), qsizetype(1048577)}) {
            // Whole units rarely fill the space exactly, so the rest is made up with one-byte x
            // characters. With 100 bytes to fill and a 6-byte unit, count is 16, which takes 96
            // bytes, and four x follow.
            const qsizetype count = (target - base) / c.bytes;
            large["diagnostics"] =
                QJsonArray{c.unit.repeated(count) + QString(target - base - count * c.bytes, 'x')};
            // Guards the bytes column of the table: if Qt wrote a character in another length, the
            // limit would be tested at the wrong size.
            ASSERT_EQ(QJsonDocument(large).toJson(QJsonDocument::Compact).size(), target) << c.name;
            const Result<QJsonObject> recorded = repository.recordSnapshot(large, {});
            if (target == 1048576) {
                EXPECT_TRUE(recorded.ok()) << c.name;
            } else {
                EXPECT_EQ(recorded.error(), (Error{"size-limit", "Snapshot exceeds limit"}))
                    << c.name;
            }
        }
    }
}

TEST_F(Recording, JournalRowCarriesOnlyTheForwardedReadings) {
    const QJsonObject merged = record(sampleSnapshot("p1", kT1), sampleRegistration());
    // The shell separates columns with a bar, so this split works only while no JSON value
    // contains one. The size check below catches that case before the fields are used.
    const QStringList row =
        shell("SELECT batchId,queueId,created,identity,payload,status FROM forwarding_journal")
            .split('|');
    ASSERT_EQ(row.size(), 6);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                    .match(row[0])
                    .hasMatch())
        << row[0].toStdString();
    EXPECT_EQ(row[1], "queue-1");
    EXPECT_EQ(row[2], kT1);
    // The stored identity is the one from the registration plus the generated batch id, which must
    // match the row's own batchId column.
    QJsonObject identity = sampleRegistration()["identity"].toObject();
    identity["batchId"] = row[0];
    EXPECT_EQ(parsed(row[3]), identity);
    EXPECT_EQ(row[5], "pending");

    // Lists every member that is copied unchanged from the merged snapshot. The payload is
    // compared as a whole, so a member that leaks in beyond these fails the test; extend this list
    // together with the code that builds the payload.
    QJsonObject forwarded;
    for (const char* name : {"attemptedAt", "reachable", "model", "serial", "supplies", "counters",
                             "printCounts", "counterProfile", "countSources", "status", "errors"}) {
        forwarded[name] = merged[name];
    }
    // These three are not copied: referenceId comes from the printer's saved configuration, the
    // local id p1 gives way to the server's id, and diagnostics are sent empty.
    forwarded["referenceId"] = "front-desk";
    forwarded["printerId"] = "cloud-printer-9";
    forwarded["diagnostics"] = QJsonArray();
    const QJsonObject expected{{"readings", QJsonArray{QJsonObject{{"printerId", "cloud-printer-9"},
                                                                   {"snapshot", forwarded}}}}};
    EXPECT_EQ(parsed(row[4]), expected);
    // A row that was forwarded must not count as dropped.
    EXPECT_EQ(shell("SELECT value FROM native_metadata"), "0");
}

// A registration that fails its checks costs only the journal row: the reading is still
// recorded locally, and the loss is counted with the other dropped journal rows.
TEST_F(Recording, BadRegistrationRecordsLocallyAndCountsTheDroppedRow) {
    // Changes one member of a valid registration, so each case fails for a single reason. A name
    // that is not found at the top level is set inside identity, and a case need not say where its
    // member lives.
    const auto registration = [](const char* member, const QJsonValue& value) {
        QJsonObject r = sampleRegistration();
        if (r.contains(member)) {
            r[member] = value;
        } else {
            QJsonObject identity = r["identity"].toObject();
            identity[member] = value;
            r["identity"] = identity;
        }
        return r;
    };
    struct Case {
        QJsonObject registration;
        bool forwarded;
    };
    // The two keyId cases mark the length limit: 200 characters pass and 201 do not. The version
    // is refused both as text and as another number, and the others use an empty, wrongly typed or
    // null value.
    const Case cases[] = {
        {registration("version", "1"), false},
        {registration("version", 2), false},
        {registration("keyId", QString(201, 'k')), false},
        {registration("keyId", QString(200, 'k')), true},
        {registration("serverId", ""), false},
        {registration("collectorId", 7), false},
        {registration("queueId", ""), false},
        {registration("serverPrinterId", QJsonValue::Null), false},
        {registration("identity", QJsonArray()), false},
    };
    // All cases share one database, so the expected totals add up across the loop and end at 1
    // journal row and 8 dropped.
    int minute = 0;
    int dropped = 0;
    int journal = 0;
    for (const Case& c : cases) {
        // Pads the minute to two digits, so the fourth case gets 10:03. Its own time for each case
        // lets the query find exactly one history row.
        const QString at = QString("2026-03-01T10:%1:00.000Z").arg(minute++, 2, 10, QChar('0'));
        // The same key in every round keeps a single open event. Its lastSeen must follow each
        // snapshot, which shows that events are updated even when the registration is bad.
        const QJsonArray jam{errorEntry("bits:1:5", "Paper jam", "warning")};
        const QJsonObject snapshot =
            withErrors(sampleSnapshot("p1", at), available(jam, at), available(QJsonArray(), at));
        const auto result = repository.recordSnapshot(snapshot, c.registration);
        ASSERT_TRUE(result.ok()) << result.error().message.toStdString();
        EXPECT_EQ(result.value()["attemptedAt"], at);
        c.forwarded ? ++journal : ++dropped;
        // Reads history, latest state, event, journal and dropped counter in one line. After the
        // fourth case the last two are 1 and 3.
        EXPECT_EQ(shell("SELECT (SELECT count(*) FROM snapshots WHERE observedAt='" + at +
                        "'),(SELECT json_extract(latest,'$.attemptedAt') FROM printers),"
                        "(SELECT lastSeen FROM events),(SELECT count(*) FROM forwarding_journal),"
                        "(SELECT value FROM native_metadata WHERE key='forwardingDropped')"),
                  QString("1|%1|%1|%2|%3").arg(at).arg(journal).arg(dropped))
            << QJsonDocument(c.registration).toJson().toStdString();
    }
}

TEST(MergeLatest, SectionsCountsAndSerial) {
    const QString old = kT1;
    const QString now = kT2;
    const QJsonObject count{{"value", 10}, {"unit", "impressions"}};
    const QJsonObject previous{
        {"counterProfile", "profile-a"},
        {"serial", available("SN-1", old)},
        {"model", available("M", old)},
        {"printCounts",
         QJsonObject{{"mono", available(count, old)}, {"total", available(count, old)}}},
        {"countSources", QJsonObject{{"mono", "marker:1.1"}, {"total", "oid:1.3.6.1"}}},
    };
    // The form an inherited section takes: earlier value and time, marked as failed.
    const auto failedCopy = [](QJsonObject section) {
        section["availability"] = "failed";
        return section;
    };
    const QJsonObject newCount{{"value", 20}, {"unit", "impressions"}};

    struct Case {
        const char* name;
        QJsonObject current;
        QJsonObject expected;  // members checked in the merged result; missing ones checked absent
    };
    // Counts belong to the profile they were read under. If the new snapshot has none, the old
    // counts return together with profile-a, although it names profile-b. If the profile matches,
    // each failed count falls back on its own and brings its source along: mono keeps "marker:1.1"
    // while total takes the new one. If counts came under another profile, nothing is inherited. A
    // color count known to neither side is {} in a merge, or only marked failed when all counts
    // are inherited.
    const Case cases[] = {
        {"no counts inherits the earlier ones marked failed",
         {{"counterProfile", "profile-b"}},
         {{"counterProfile", "profile-a"},
          {"printCounts", QJsonObject{{"color", QJsonObject{{"availability", "failed"}}},
                                      {"mono", failedCopy(available(count, old))},
                                      {"total", failedCopy(available(count, old))}}},
          {"countSources", QJsonObject{{"mono", "marker:1.1"}, {"total", "oid:1.3.6.1"}}},
          {"serial", failedCopy(available("SN-1", old))}}},
        {"same profile merges failed counts and their sources",
         {{"counterProfile", "profile-a"},
          {"serial", unavailable("unsupported")},
          {"printCounts",
           QJsonObject{{"mono", unavailable("failed")}, {"total", available(newCount, now)}}},
          {"countSources", QJsonObject{{"total", "marker:1.1"}}}},
         {{"counterProfile", "profile-a"},
          {"printCounts", QJsonObject{{"color", QJsonObject()},
                                      {"mono", failedCopy(available(count, old))},
                                      {"total", available(newCount, now)}}},
          {"countSources", QJsonObject{{"mono", "marker:1.1"}, {"total", "marker:1.1"}}},
          {"serial", unavailable("unsupported")}}},
        {"changed profile never inherits counts",
         {{"counterProfile", "profile-b"},
          {"serial", unavailable("failed")},
          {"printCounts", QJsonObject{{"mono", unavailable("failed")}}}},
         {{"counterProfile", "profile-b"},
          {"printCounts", QJsonObject{{"mono", unavailable("failed")}}},
          {"serial", failedCopy(available("SN-1", old))}}},
    };
    for (const Case& c : cases) {
        const QJsonObject merged = mergeLatestSnapshot(c.current, previous);
        // value() gives Undefined for a missing member, so leaving one out of expected demands
        // that it is absent from the result too.
        for (const char* member : {"counterProfile", "printCounts", "countSources", "serial"}) {
            EXPECT_EQ(merged.value(member), c.expected.value(member)) << c.name << ": " << member;
        }
        // No case supplies a model, so this checks that a missing section is merged just like an
        // empty one.
        EXPECT_EQ(merged["model"].toObject(),
                  mergeLatestSection(c.current["model"].toObject(), previous["model"].toObject()));
    }

    // Without a previous state only the always-present sections are added, as {}.
    const QJsonObject bare{{"printerId", "p"}, {"serial", available("SN", now)}};
    QJsonObject expected = bare;
    for (const char* name : {"model", "supplies", "counters", "status"})
        expected[name] = QJsonObject();
    expected["errors"] = QJsonObject{{"bits", QJsonObject()}, {"alerts", QJsonObject()}};
    EXPECT_EQ(mergeLatestSnapshot(bare, {}), expected);
    // A serial that neither side knows stays absent instead of becoming {}, unlike the model.
    EXPECT_FALSE(mergeLatestSnapshot({{"printerId", "p"}}, {{"model", available("M", old)}})
                     .contains("serial"));
    EXPECT_FALSE(mergeLatestSnapshot({{"printerId", "p"}}, {}).contains("printCounts"));
}

// The second case matters for long outages: a section that was itself inherited still holds its
// value and can be inherited again, so the value survives any run of failed reads. Where the
// previous section has no value, the new failure stands as it is.
TEST(MergeLatest, OnlyAFailedSectionWithAnEarlierValueIsReplaced) {
    const QJsonObject earlier = available("Idle", kT1);
    QJsonObject failedEarlier = earlier;
    failedEarlier["availability"] = "failed";
    struct Case {
        QJsonObject current;
        QJsonObject previous;
        QJsonObject expected;
    };
    const Case cases[] = {
        {unavailable("failed"), earlier, failedEarlier},
        {unavailable("failed"), failedEarlier, failedEarlier},
        {unavailable("unsupported"), earlier, unavailable("unsupported")},
        {unavailable("failed"), unavailable("failed"), unavailable("failed")},
        {unavailable("failed"), {}, unavailable("failed")},
        {available("Busy", kT2), earlier, available("Busy", kT2)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mergeLatestSection(c.current, c.previous), c.expected)
            << QJsonDocument(c.current).toJson().toStdString()
            << QJsonDocument(c.previous).toJson().toStdString();
    }
}

TEST_F(Recording, CleanupDropsOldHistoryAndResolvedEventsOnly) {
    // Cleanup keeps 90 days: counted back from 1 May 2026 the cutoff is 31 January, which is edge.
    // The time in old lies one millisecond before it.
    const QString first = "2025-11-01T00:00:00.000Z";
    const QString old = "2026-01-30T23:59:59.999Z";
    const QString edge = "2026-01-31T00:00:00.000Z";
    const QJsonObject open = errorEntry("open", "Paper jam", "warning");
    const QJsonObject gone = errorEntry("gone", "Door open", "warning");
    const QJsonObject atEdge = errorEntry("edge", "Tray missing", "warning");
    // The three snapshots set up one event of each kind: gone is resolved at old, just before the
    // cutoff; edge is resolved exactly on it; open is never resolved.
    record(withErrors(sampleSnapshot("p1", first), available(QJsonArray{open, gone}, first),
                      available(QJsonArray(), first)));
    record(withErrors(sampleSnapshot("p1", old), available(QJsonArray{open, atEdge}, old),
                      available(QJsonArray(), old)));
    record(withErrors(sampleSnapshot("p1", edge), available(QJsonArray{open}, edge),
                      available(QJsonArray(), edge)));
    // Dates the open event far before the cutoff, so that it can survive only because it is still
    // open.
    shell("UPDATE events SET lastSeen='" + first + "' WHERE key='open'");

    EXPECT_EQ(expectOk(repository.cleanup("2026-05-01T00:00:00.000Z")),
              QJsonObject({{"cutoff", edge}}));
    // Only what is strictly older than the cutoff goes, so the snapshot and the event that lie
    // exactly on it remain.
    EXPECT_EQ(shell("SELECT group_concat(observedAt) FROM snapshots"), edge);
    EXPECT_EQ(shell("SELECT group_concat(key||':'||ifnull(resolvedAt,'open')) FROM events"),
              "open:open,edge:" + edge);
    // The same instant written with an offset gives the same cutoff, returned in UTC.
    EXPECT_EQ(expectOk(repository.cleanup("2026-05-01T02:00:00.000+02:00")),
              QJsonObject({{"cutoff", edge}}));
    // A time that cannot be parsed is refused, so no cutoff is made up from it.
    EXPECT_EQ(repository.cleanup("yesterday").error(),
              (Error{"invalid-input", "Invalid cleanup time"}));
}

}  // namespace
}  // namespace orv::test
