/*
 * Drives a Store on a temporary SQLite file and checks each step by reading that file with the
 * sqlite shell or a connection of the test's own. The usual path is enable() for the settings,
 * observe() to turn a printer snapshot into an incident with one delivery per recipient, claim()
 * to take a due delivery into "sending", and setPhase() and complete() to settle it. Time is
 * passed in with the calls, so back-off, expiry and pruning are tested without waiting. States
 * that would take too many calls to reach are written with SQL directly.
 */
#include <QJsonArray>
#include <QJsonDocument>

#include "email/tests/store_fixture.h"

namespace orv::email::test {
namespace {

// With phase 0 and attempts left this result schedules a retry; "connection" is the text that ends
// up in the row's error column.
const SmtpResult kTransient{SmtpKind::Transient, "connection"};

TEST_F(StoreTest, SchemaIsCreatedOnceAndKeptOnReopen) {
    EXPECT_EQ(shell("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;"),
              "email_conditions\nemail_deliveries\nemail_incidents\nemail_metadata\n"
              "email_settings");
    // The columns come in index order: with state first, a search for one state can go on to a
    // range of next_at inside the same index.
    EXPECT_EQ(shell("SELECT group_concat(name) FROM pragma_index_info('email_due');"),
              "state,next_at");
    EXPECT_EQ(
        shell("SELECT group_concat(name) FROM pragma_index_info('email_incident_deliveries');"),
        "incident_id");
    // Each column reads name:type:notnull:default:pk. Without coalesce a missing default would
    // turn the whole text into NULL and group_concat would drop the column. "notnull" is quoted
    // because it is also an SQL keyword.
    EXPECT_EQ(
        shell("SELECT group_concat(name||':'||type||':'||\"notnull\"||':'||"
              "coalesce(dflt_value,'')||':'||pk) FROM pragma_table_info('email_deliveries');"),
        "id:TEXT:0::1,incident_id:TEXT:1::0,recipient:TEXT:1::0,message_id:TEXT:1::0,"
        "state:TEXT:1::0,phase:INTEGER:1:0:0,attempt:INTEGER:1:0:0,next_at:INTEGER:1::0,"
        "error:TEXT:1:'':0,updated_at:INTEGER:1::0");
    EXPECT_EQ(shell("SELECT id,overflow FROM email_metadata;"), "1|0");

    enable({"ops@example.com"}, {EventKind::Unreachable});
    ASSERT_TRUE(expectOk(store->observe(printerSnapshot("p1", kStart, false), 20, kStart)));
    // A fresh table starts at 0, so a 3 that survives the reopening shows that the row was kept
    // and not written anew.
    execute("UPDATE email_metadata SET overflow=3");
    // Closes the first connection before the second one opens; the assignment alone would open the
    // new store while the old one still lived.
    store.reset();
    store = Store::open(path());
    EXPECT_EQ(shell("SELECT overflow FROM email_metadata;"), "3");
    EXPECT_EQ(shell("SELECT count(*) FROM email_deliveries;"), "1");
    EXPECT_EQ(expectOk(store->loadSettings()).generation, 1);

    // Foreign keys are on for the store's connection: an incident takes its deliveries along.
    ASSERT_TRUE(expectOk(store->cancelActive(Store::CancelScope::All)));
    // SQLite switches foreign keys per connection, so this connection has to turn them on itself
    // before the delete can cascade to the delivery.
    execute("PRAGMA foreign_keys=ON;DELETE FROM email_incidents");
    EXPECT_EQ(shell("SELECT count(*) FROM email_deliveries;"), "0");

    QFile junk(dir.filePath("junk.sqlite"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    // 4096 bytes without the SQLite header. Store::open reports the failure by throwing, unlike
    // the other calls here, which answer a Result.
    junk.write(QByteArray(4096, 'j'));
    junk.close();
    try {
        Store::open(junk.fileName());
        ADD_FAILURE() << "a file that is not a database opened";
    } catch (const Error& error) {
        EXPECT_EQ(error.code, "database");
    }
}

// A write names the generation it was based on and succeeds just when that is the stored one;
// success raises it by one, here from 0 to 1.
TEST_F(StoreTest, SettingsRowIsGuardedByItsGeneration) {
    const Settings defaults = expectOk(store->loadSettings());
    EXPECT_EQ(defaults.generation, 0);
    EXPECT_EQ(defaults.port, 587);
    const Settings settings = enabledSettings({"ops@example.com"}, {EventKind::Recovery});
    // Nothing has been saved yet, so the store is at 0: a generation ahead of the stored one is
    // refused like one behind it.
    EXPECT_EQ(store->writeSettings(settings, 1, false).error().code, "stale-generation");
    ASSERT_TRUE(expectOk(store->writeSettings(settings, 0, false)));
    // The same write again: the first one moved the row to 1, so its 0 is now stale and the second
    // save cannot overwrite the first.
    EXPECT_EQ(store->writeSettings(settings, 0, false).error(),
              (Error{"stale-generation", "Settings changed; reload before saving"}));
    EXPECT_EQ(expectOk(store->loadSettings()).generation, 1);
    EXPECT_EQ(shell("SELECT generation FROM email_settings;"), "1");

    // Valid JSON of the wrong shape counts as corrupt data, while the object below has the right
    // shape and fails on its port of 0, which gives a different code.
    execute("UPDATE email_settings SET payload='[1]'");
    EXPECT_EQ(store->loadSettings().error().code, "corrupt-data");
    execute(R"(UPDATE email_settings SET payload='{"smtp":{"port":0},"preferences":{}}')");
    EXPECT_EQ(store->loadSettings().error().code, "invalid-email-settings");
}

// A condition is reported once when it opens and, if it was notified and recovery is enabled, once
// more when it clears. In between, observe() answers false.
TEST_F(StoreTest, IncidentsFollowConditionsAndEvents) {
    enable({"a@example.com", "b@example.com"}, {EventKind::Unreachable});
    const QDateTime t1 = kStart.addSecs(60);
    EXPECT_TRUE(expectOk(store->observe(printerSnapshot("p1", kStart, false), 20, kStart)));
    // next_at=updated_at reads 1 when both are equal, so the new rows are due at once. Ordering by
    // rowid shows them in the order of the recipients.
    EXPECT_EQ(shell("SELECT recipient,state,attempt,next_at=updated_at FROM email_deliveries "
                    "ORDER BY rowid;"),
              "a@example.com|queued|0|1\nb@example.com|queued|0|1");
    // The printer is still unreachable, so the condition is already known and no second incident
    // is made.
    EXPECT_FALSE(expectOk(store->observe(printerSnapshot("p1", t1, false), 20, t1)));
    // Without "recovery" the recovery sends nothing, and the key is forgotten.
    EXPECT_FALSE(expectOk(store->observe(printerSnapshot("p1", t1, true), 20, t1)));
    EXPECT_EQ(shell("SELECT count(*) FROM email_incidents;"), "1");
    EXPECT_EQ(shell("SELECT payload FROM email_conditions;"), "{\"active\":[],\"notified\":[]}");

    enable({"a@example.com"}, {EventKind::Unreachable, EventKind::Recovery});
    // The same outage counts as new, because the silent recovery above removed its key. With
    // recovery enabled, its end is now reported too.
    EXPECT_TRUE(expectOk(store->observe(printerSnapshot("p1", t1.addSecs(60), false), 20, t1)));
    EXPECT_TRUE(expectOk(store->observe(printerSnapshot("p1", t1.addSecs(120), true), 20, t1)));
    // Reads the newest incident; rowid decides between incidents created in the same second.
    const QJsonObject conditions =
        QJsonDocument::fromJson(
            shell(
                "SELECT payload FROM email_incidents ORDER BY created_at DESC,rowid DESC LIMIT 1;")
                .toUtf8())
            .object();
    const QList<Condition> recovery = conditionsFromJson(conditions.value("conditions").toArray());
    ASSERT_EQ(recovery.size(), 1);
    // A recovery keeps the text of the condition that ended, behind a prefix, and carries the
    // recovery event in place of the original one.
    EXPECT_EQ(recovery.first().message, "Recovered: Printer is unreachable through SNMP");
    EXPECT_EQ(recovery.first().event, EventKind::Recovery);

    // A condition opened while its event was off sends nothing when it clears.
    QJsonObject low = printerSnapshot("p1", t1.addSecs(180), true);
    // toObject() returns a copy, so the changed section has to be inserted into the snapshot again
    // below.
    QJsonObject supplies = low.value("supplies").toObject();
    supplies.insert("value",
                    QJsonArray{QJsonObject{{"index", "1.1"}, {"type", 3}, {"percent", 5}}});
    low.insert("supplies", supplies);
    // The 5 percent supply opens a condition, but its event is not among the two enabled ones, so
    // nothing is notified.
    EXPECT_FALSE(expectOk(store->observe(low, 20, t1)));
    // Recovery is enabled, yet the supply condition was not notified when it opened, so its end
    // stays silent as well.
    EXPECT_FALSE(expectOk(store->observe(printerSnapshot("p1", t1.addSecs(240), true), 20, t1)));

    // An empty printer id and an invalid time are errors, which a caller can tell from the plain
    // false of a snapshot without news.
    EXPECT_EQ(store->observe(printerSnapshot("", t1, true), 20, t1).error(),
              (Error{"invalid-snapshot", "Invalid event snapshot"}));
    EXPECT_EQ(store->observe(printerSnapshot("p1", t1, true), 20, QDateTime()).error().code,
              "invalid-snapshot");
}

// Takes one delivery through all its automatic attempts to failure and then through a manual
// retry; each step moves `now` and nothing else.
TEST_F(StoreTest, DeliveriesMoveThroughTheirStates) {
    enable({"ops@example.com"}, {EventKind::Unreachable});
    ASSERT_TRUE(expectOk(store->observe(printerSnapshot("p1", kStart, false), 20, kStart)));
    // The row is due at kStart, so one second earlier there is nothing to claim.
    EXPECT_FALSE(claim(kStart.addSecs(-1)).has_value());

    QDateTime now = kStart;
    std::optional<Delivery> delivery = claim(now);
    ASSERT_TRUE(delivery.has_value());
    // The claim itself counts the attempt: the row held 0 while it was queued.
    EXPECT_EQ(delivery->attempt, 1);
    EXPECT_EQ(delivery->printerId, "p1");
    EXPECT_EQ(delivery->recipient, "ops@example.com");
    EXPECT_EQ(delivery->messageId, "<" + delivery->id + "@notifications.harborlamp.local>");
    EXPECT_EQ(delivery->createdAt, kStart);
    // A delivery lives for 86400 seconds, one day, from its creation.
    EXPECT_EQ(delivery->expiresAt, kStart.addSecs(86400));
    EXPECT_EQ(delivery->snapshot.value("name").toString(), "Printer p1");
    EXPECT_FALSE(claim(now).has_value());  // one sending at a time
    const QString id = delivery->id;

    // Seconds to wait after failed attempt n, at index n-1. Together they make 19260, well inside
    // the day a delivery lives, so expiry does not interfere with the loop.
    const std::int64_t backOff[] = {60, 300, 900, 3600, 14400};
    for (int attempt = 1; attempt <= 5; ++attempt) {
        ASSERT_TRUE(expectOk(store->complete(id, kTransient, now)));
        // updated_at is the time of the failure, so the difference is the delay itself: 60 after
        // the first attempt, 300 after the second.
        EXPECT_EQ(field(id, "state||' '||error||' '||(next_at-updated_at)"),
                  QString("retry-scheduled connection %1").arg(backOff[attempt - 1]));
        // Checks the edge of the delay: one second short of it the row is not handed out, and
        // exactly at it the claim succeeds with the next attempt number.
        EXPECT_FALSE(claim(now.addSecs(backOff[attempt - 1] - 1)).has_value());
        now = now.addSecs(backOff[attempt - 1]);
        delivery = claim(now);
        ASSERT_TRUE(delivery.has_value());
        EXPECT_EQ(delivery->attempt, attempt + 1);
    }
    // The sixth failure finds no delay left, so the same transient result that scheduled five
    // retries now ends the delivery.
    ASSERT_TRUE(expectOk(store->complete(id, kTransient, now)));
    EXPECT_EQ(field(id, "state||' '||attempt"), "failed 6");
    // Completing a row that is not being sent is no error: it answers false and the stored outcome
    // stands.
    EXPECT_FALSE(expectOk(store->complete(id, {}, now)));  // no longer sending

    // A manual retry starts over with attempt and phase at 0 and the error removed. A failed
    // delivery needs no consent to a duplicate, so false is enough.
    ASSERT_TRUE(expectOk(store->retry(id, false, now)));
    EXPECT_EQ(field(id, "state||' '||attempt||' '||phase||' '||error"), "queued 0 0");
    ASSERT_TRUE(claim(now).has_value());
    // A permanent failure at phase 0 ends the delivery on its first attempt. "weird" is not stored
    // as it came: the row gets the general "send-failed" instead.
    ASSERT_TRUE(expectOk(store->complete(id, {SmtpKind::Permanent, "weird"}, now)));
    EXPECT_EQ(field(id, "state||' '||error"), "failed send-failed");
}

// At phase 1 the message may already have been accepted, so the transient, permanent and cancelled
// results all end as "unconfirmed" there, where phase 0 would retry, fail or cancel.
TEST_F(StoreTest, CompletionTableByPhase) {
    // `expected` is the state and the error text joined by a blank; an accepted delivery has no
    // error, so its state stands alone.
    struct Case {
        SmtpResult result;
        int phase;
        const char* expected;
    } cases[] = {
        {{SmtpKind::Accepted, ""}, 1, "accepted"},
        {{SmtpKind::Transient, "timeout"}, 1, "unconfirmed timeout"},
        {{SmtpKind::Permanent, "recipient"}, 0, "failed recipient"},
        {{SmtpKind::Permanent, "recipient"}, 1, "unconfirmed recipient"},
        {{SmtpKind::Unconfirmed, "connection"}, 0, "unconfirmed connection"},
        {{SmtpKind::Cancelled, "cancelled"}, 0, "cancelled cancelled"},
        {{SmtpKind::Cancelled, "cancelled"}, 1, "unconfirmed cancelled"},
    };
    enable({"ops@example.com"}, {EventKind::Unreachable});
    for (const Case& c : cases) {
        // Forgets that the printer was reported, so the same snapshot opens a new incident for
        // each case. The deliveries of earlier cases stay but are finished, so the claim passes
        // them over.
        execute("DELETE FROM email_conditions");
        ASSERT_TRUE(expectOk(store->observe(printerSnapshot("p1", kStart, false), 20, kStart)));
        const std::optional<Delivery> delivery = claim(kStart);
        ASSERT_TRUE(delivery.has_value());
        // A claimed delivery starts at phase 0, so just the other phase has to be set.
        if (c.phase == 1) {
            ASSERT_TRUE(expectOk(store->setPhase(delivery->id, 1)));
        }
        ASSERT_TRUE(expectOk(store->complete(delivery->id, c.result, kStart)));
        EXPECT_EQ(field(delivery->id, "state||' '||error"), c.expected);
        // Once the delivery is completed the phase can no longer change, and unlike complete()
        // this call answers an error and not false.
        EXPECT_EQ(store->setPhase(delivery->id, 0).error(),
                  (Error{"stale-delivery", "Delivery no longer active"}));
    }
}

// Rows still "sending" when a process ended are settled by their phase: at 1 the outcome is
// unknown and the user decides, at 0 the delivery is simply scheduled again.
TEST_F(StoreTest, RestartRecoveryAndManualRetry) {
    enable({"a@example.com", "b@example.com"}, {EventKind::Unreachable});
    ASSERT_TRUE(expectOk(store->observe(printerSnapshot("p1", kStart, false), 20, kStart)));
    const std::optional<Delivery> first = claim(kStart);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(expectOk(store->setPhase(first->id, 1)));
    ASSERT_TRUE(expectOk(store->recoverAfterRestart(kStart.addSecs(5))));
    // The interrupted attempt still counts, and next_at lies 60 seconds after the recovery, not
    // after the claim.
    EXPECT_EQ(field(first->id, "state||' '||error||' '||(next_at-updated_at)||' '||attempt"),
              "unconfirmed restart 60 1");
    // The first row is now unconfirmed and no longer claimable, so this takes the second
    // recipient's, which was still queued and which the recovery left alone.
    const std::optional<Delivery> second = claim(kStart.addSecs(5));
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(expectOk(store->recoverAfterRestart(kStart.addSecs(6))));
    EXPECT_EQ(field(second->id, "state||' '||error||' '||(next_at-updated_at)"),
              "retry-scheduled restart 60");

    const QDateTime later = kStart.addSecs(10);
    // Without consent an unconfirmed delivery is refused with a warning of its own code, so the
    // caller can ask and call again with true.
    EXPECT_EQ(store->retry(first->id, false, later).error(),
              (Error{"duplicate-warning",
                     "This email may already have been accepted. Retry can send a duplicate."}));
    // This one already waits for its automatic retry, so a manual one is refused even with
    // consent.
    EXPECT_EQ(store->retry(second->id, true, later).error(),
              (Error{"retry-unavailable", "This notification cannot be retried"}));
    EXPECT_EQ(store->retry("missing", true, later).error().code, "retry-unavailable");
    // Expiry is exclusive: at exactly kStart plus 86400 seconds the delivery is already too old to
    // retry.
    EXPECT_EQ(store->retry(first->id, true, kStart.addSecs(86400)).error().code,
              "retry-unavailable");
    enable({"b@example.com"}, {EventKind::Unreachable});  // a@ removed
    // The recipient has to be in the current settings; a retry must not mail an address that was
    // removed since.
    EXPECT_EQ(store->retry(first->id, true, later).error().code, "retry-unavailable");
    enable({"a@example.com", "b@example.com"}, {EventKind::Unreachable});
    // Removing the address left the unconfirmed row as it was, so it can be retried once the
    // address is back.
    ASSERT_TRUE(expectOk(store->retry(first->id, true, later)));
    EXPECT_EQ(field(first->id, "state||' '||attempt"), "queued 0");
}

// A printer the check refuses must neither block the deliveries behind it nor lose its own.
TEST_F(StoreTest, AccessCheckSkipsRefusedPrinters) {
    enable({"ops@example.com"}, {EventKind::Unreachable});
    ASSERT_TRUE(expectOk(store->observe(printerSnapshot("A", kStart, false), 20, kStart)));
    // One second later than A, so that A's delivery is due first and the claim has to pass over it
    // to reach B.
    ASSERT_TRUE(expectOk(
        store->observe(printerSnapshot("B", kStart.addSecs(1), false), 20, kStart.addSecs(1))));
    QStringList asked;
    // The check is asked with the printer's id, in due order, and a refusal moves on to the next
    // row within the same claim.
    const std::optional<Delivery> delivery = claim(kStart.addSecs(1), [&](const QString& id) {
        asked.append(id);
        return id != "A";
    });
    ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->printerId, "B");
    EXPECT_EQ(asked, (QStringList{"A", "B"}));
    // A's row is still queued, so a later claim can offer it again.
    EXPECT_EQ(shell("SELECT state FROM email_deliveries ORDER BY rowid;"), "queued\nsending");
}

TEST_F(StoreTest, CancellationsBySettingsAndPrinterRemoval) {
    enable({"a@example.com", "b@example.com"}, {EventKind::Unreachable});
    ASSERT_TRUE(expectOk(store->observe(printerSnapshot("p1", kStart, false), 20, kStart)));
    ASSERT_TRUE(expectOk(store->observe(printerSnapshot("p2", kStart, false), 20, kStart)));
    // Four rows are due in the same second. The steps below rely on the claim taking one of p1,
    // whose rows were inserted first.
    const std::optional<Delivery> sending = claim(kStart);
    ASSERT_TRUE(sending.has_value());
    ASSERT_TRUE(expectOk(store->setPhase(sending->id, 1)));

    ASSERT_TRUE(expectOk(store->removePrinter("p1")));
    EXPECT_FALSE(expectOk(store->removePrinter("")));
    // The delivery had reached phase 1, so removing its printer makes it unconfirmed and not
    // cancelled; the phase is kept.
    EXPECT_EQ(field(sending->id, "state||' '||error||' '||phase"), "unconfirmed cancelled 1");
    // The sender reports back after the removal: its result finds no sending row and is dropped.
    EXPECT_FALSE(expectOk(store->complete(sending->id, {}, kStart)));
    EXPECT_EQ(shell("SELECT printer_id FROM email_conditions;"), "p2");

    // Leaving a recipient out cancels that address's queued row and keeps the other one.
    enable({"b@example.com"}, {EventKind::Unreachable});
    EXPECT_EQ(
        shell("SELECT i.printer_id,recipient,state FROM email_deliveries d JOIN "
              "email_incidents i ON i.id=d.incident_id WHERE i.printer_id='p2' ORDER BY d.rowid;"),
        "p2|a@example.com|cancelled\np2|b@example.com|queued");
    Settings off = expectOk(store->loadSettings());
    off.enabled = false;
    // Saving disabled settings with true as the last argument leaves nothing queued or sending,
    // b@'s waiting row included.
    ASSERT_TRUE(expectOk(store->writeSettings(off, off.generation, true)));
    EXPECT_EQ(shell("SELECT count(*) FROM email_deliveries WHERE state IN('queued','sending');"),
              "0");
}

TEST_F(StoreTest, HistoryPagesAndConditionEntries) {
    enable({"ops@example.com"}, {EventKind::Unreachable});
    // Forty conditions are more than a history row shows: the first 32 come as they are, and a
    // 33rd entry sums up the other 8.
    QJsonArray conditions;
    for (int i = 0; i < 40; ++i) {
        // Events are stored as numbers and read back as names: 2 becomes "paper-jam" and 6
        // "recovery".
        conditions.append(QJsonObject{
            {"key", QString::number(i)},
            {"event", i == 0 ? 2 : 6},
            {"message", i == 0 ? QString(511, 'm') + QString::fromUtf8("\xF0\x9F\x96\xA8") : "m"}});
    }
    // The payload goes into a quoted SQL literal, so single quotes in it have to be doubled.
    const QString payload =
        QJsonDocument(QJsonObject{{"snapshot", QJsonObject{{"name", "Front desk"}}},
                                  {"conditions", conditions}})
            .toJson(QJsonDocument::Compact)
            .replace("'", "''");
    // The recursive query counts from 1 to 250 and adds that many deliveries to one incident, so
    // delivery d250 has row 250.
    execute("INSERT INTO email_incidents VALUES('i1','p1','" + payload +
            "',100,86500);"
            "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM n WHERE k<250) "
            "INSERT INTO "
            "email_deliveries(id,incident_id,recipient,message_id,state,next_at,updated_at) "
            "SELECT 'd'||k,'i1','ops@example.com','<x@y>','accepted',100,100 FROM n;");
    // A page holds 1 to 100 rows and the cursor may not be negative; values just outside are
    // refused, not clamped.
    EXPECT_EQ(store->history(0, 0).error(), (Error{"invalid-page", "Invalid history page"}));
    EXPECT_EQ(store->history(0, 101).error().code, "invalid-page");
    EXPECT_EQ(store->history(-1, 10).error().code, "invalid-page");

    // Cursor 0 asks for the newest page and also marks the end when it comes back. The limit of
    // five rounds stops the loop if that end is not reached.
    std::int64_t cursor = 0;
    QList<int> sizes;
    do {
        const QJsonObject page = expectOk(store->history(cursor, 100));
        const QJsonArray rows = page.value("rows").toArray();
        sizes.append(rows.size());
        EXPECT_EQ(page.value("overflowCount").toInt(), 0);
        cursor = page.value("nextCursor").toInteger();
        // The next page starts after the last row of this one: the cursors are 151, then 51, then
        // 0.
        if (cursor != 0) {
            EXPECT_EQ(cursor, rows.last().toObject().value("row").toInteger());
        }
        if (sizes.size() == 1) {
            const QJsonObject row = rows.first().toObject();
            EXPECT_EQ(row.value("row").toInt(), 250);
            EXPECT_EQ(row.value("id").toString(), "d250");
            EXPECT_EQ(row.value("printerName").toString(), "Front desk");
            const QJsonArray entries = row.value("conditions").toArray();
            ASSERT_EQ(entries.size(), 33);
            EXPECT_EQ(entries.at(0).toObject().value("event").toString(), "paper-jam");
            // The last character takes two UTF-16 units, which makes 513 in all. A cut at 512
            // would keep half of it, so 511 remain.
            EXPECT_EQ(entries.at(0).toObject().value("message").toString(), QString(511, 'm'));
            EXPECT_EQ(entries.at(1).toObject().value("event").toString(), "recovery");
            EXPECT_EQ(entries.at(32).toObject().value("message").toString(), "8 additional events");
        }
    } while (cursor != 0 && sizes.size() < 5);
    EXPECT_EQ(sizes, (QList<int>{100, 100, 50}));
}

// Pruning has no call of its own here: claim() expires and deletes old rows before it looks for
// work, so both claims find nothing yet change the tables.
TEST_F(StoreTest, PruneExpiresAndKeepsTheNewestFinished) {
    enable({"ops@example.com"}, {EventKind::Unreachable});
    // Both incidents live for 86400 seconds: 'old' ended 3600 seconds ago and 'new' has 66400
    // left. The bulk rows are one second apart, from f1 as the oldest to f10001 as the newest.
    const std::int64_t now = kStart.toSecsSinceEpoch();
    execute(
        QString("INSERT INTO email_incidents VALUES('old','p1','{}',%1,%2);"
                "INSERT INTO email_incidents VALUES('new','p2','{}',%3,%4);"
                "INSERT INTO "
                "email_deliveries(id,incident_id,recipient,message_id,state,next_at,updated_at) "
                "VALUES('expiring','old','ops@example.com','<x@y>','queued',%3,%3);"
                "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM n WHERE k<10001) "
                "INSERT INTO "
                "email_deliveries(id,incident_id,recipient,message_id,state,next_at,updated_at) "
                "SELECT 'f'||k,'new','ops@example.com','<x@y>','accepted',0,%3-10001+k FROM n;")
            .arg(now - 90000)
            .arg(now - 3600)
            .arg(now - 20000)
            .arg(now + 66400));
    EXPECT_FALSE(claim(kStart).has_value());
    EXPECT_EQ(field("expiring", "state"), "expired");
    // With the expired row there are 10002 finished ones, two over the limit, so f1 and f2 go and
    // 9999 remain. The ids compare as text, where f10 is the smallest once f1 is gone.
    EXPECT_EQ(shell("SELECT count(*),min(id) FROM email_deliveries WHERE id LIKE 'f%';"),
              "9999|f10");
    // 10,000 finished are kept: the newest 9,999 of the bulk and the one that just expired.
    EXPECT_EQ(shell("SELECT count(*) FROM email_incidents;"), "2");
    // Exactly 30 days old: age now removes the row although the count is within the limit, and its
    // incident goes with it because no delivery is left.
    execute(QString("UPDATE email_deliveries SET updated_at=%1 WHERE id='expiring'")
                .arg(now - 2592000));
    EXPECT_FALSE(claim(kStart).has_value());
    EXPECT_EQ(shell("SELECT count(*) FROM email_incidents;"), "1");
}

TEST_F(StoreTest, FullQueueCountsOverflow) {
    enable({"ops@example.com"}, {EventKind::Unreachable, EventKind::Recovery});
    // Fills the queue with 1000 waiting deliveries whose due and expiry times lie far ahead, so
    // that none of them is claimed or expired during the test.
    execute(
        "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM n WHERE k<1000) "
        "INSERT INTO email_incidents SELECT 'i'||k,'x','{}',0,9999999999 FROM n;"
        "INSERT INTO "
        "email_deliveries(id,incident_id,recipient,message_id,state,next_at,updated_at) "
        "SELECT 'd'||id,id,'ops@example.com','<x@y>','queued',9999999999,0 FROM email_incidents;");
    // The condition counts as notified although its delivery found no room; the loss shows in the
    // overflow counter instead.
    EXPECT_TRUE(expectOk(store->observe(printerSnapshot("p1", kStart, false), 20, kStart)));
    EXPECT_EQ(shell("SELECT overflow FROM email_metadata;"), "1");
    EXPECT_EQ(expectOk(store->history(0, 1)).value("overflowCount").toInt(), 1);
    // The key stays notified, so the printer's return still mails a recovery once there is room.
    execute("DELETE FROM email_incidents WHERE id='i1'");
    EXPECT_TRUE(
        expectOk(store->observe(printerSnapshot("p1", kStart.addSecs(60), true), 20, kStart)));
}

// Another program holding the write lock past 50 ms: the store gives up, and says it was a wait.
TEST_F(StoreTest, LockWaitIsToldApartFromOtherFailures) {
    enable({"ops@example.com"}, {EventKind::Unreachable});
    ASSERT_TRUE(expectOk(store->observe(printerSnapshot("p1", kStart, false), 20, kStart)));
    const std::optional<Delivery> delivery = claim(kStart);
    ASSERT_TRUE(delivery.has_value());

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once. A plain BEGIN would wait for the first write
    // and leave the store free to go ahead.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const Result<bool> completed = store->complete(delivery->id, {}, kStart);
    EXPECT_EQ(completed.error(), (Error{"database", "Local storage operation failed"}));
    EXPECT_TRUE(store->lastFailureWasLockWait());
    // Claiming writes too, so it meets the same lock. The store is called directly here because
    // the error itself is checked.
    EXPECT_EQ(store->claimNext(kStart, {}).error().code, "database");
    EXPECT_TRUE(store->lastFailureWasLockWait());
    EXPECT_TRUE(store->loadSettings().ok());  // readers pass the writer
    // Gives the lock back without having changed anything, so the store can repeat the call that
    // failed.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    // The failed call left the delivery sending, so the same completion now succeeds, and the
    // success clears the lock-wait flag.
    EXPECT_TRUE(expectOk(store->complete(delivery->id, {}, kStart)));
    EXPECT_FALSE(store->lastFailureWasLockWait());
    // claimNext() reads the settings as well, so a damaged row stops it; that failure must not
    // look like a wait.
    execute("UPDATE email_settings SET payload='[]'");
    EXPECT_EQ(store->claimNext(kStart, {}).error().code, "corrupt-data");
    EXPECT_FALSE(store->lastFailureWasLockWait());
    // The missing table gives the same "database" code as the held lock did, so the flag alone
    // tells a caller whether trying again may help.
    execute("DROP TABLE email_metadata");
    EXPECT_EQ(store->history(0, 1).error().code, "database");
    EXPECT_FALSE(store->lastFailureWasLockWait());
}

}  // namespace
}  // namespace orv::email::test
