/*
 * Checks how Repository stores and returns printers, settings, credential references and alert
 * state, and how it imports a backup. The tests write through the repository and read back either
 * through it or with raw SQL from shell. Raw SQL shows what a column really holds, and it also
 * plants damaged values to see how reads answer. The expectOk helper unwraps results that must
 * succeed, while refusals are compared through error(). Expected row ids rely on printers being
 * saved in order into a database that starts without any.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "storage/repository.h"
#include "storage/tests/repository_fixture.h"

namespace orv::test {
namespace {

// A backup import gives this error both for a clash between two of its own entries and for a clash
// with a stored printer.
const Error kDuplicate{"duplicate-printer", "A printer already uses this address and port"};

class PrinterRecords : public RepositoryTest {
protected:
    // The base class is constructed before this member, so dbPath() can be used in the
    // initializer.
    Repository repository{dbPath()};

    // The port is a JSON value so that it reaches savePrinter just as given. With no reference, a
    // new printer answers its own id as its credential reference.
    void save(const QString& id, const QString& host, const QJsonValue& port,
              const QString& reference = {}) {
        expectOk(repository.savePrinter(printerConfig(id, host, port), reference));
    }
    QString printerIds() const {
        // The inner query sorts by rowid before the ids are joined, so printers added as n1 and
        // then n2 give "n1,n2".
        return shell("SELECT group_concat(id,',') FROM (SELECT id FROM printers ORDER BY rowid)");
    }
};

TEST_F(PrinterRecords, SettingsDefaultUntilSavedAndReturnedAsStored) {
    EXPECT_EQ(expectOk(repository.settings()),
              QJsonObject({{"intervalSeconds", 1800}, {"lowTonerPercent", 20}}));
    // The extra key shows that the object is stored whole and not cut down to the two known
    // settings.
    const QJsonObject saved{{"intervalSeconds", 60}, {"lowTonerPercent", 5}, {"extra", true}};
    EXPECT_EQ(expectOk(repository.saveSettings(saved)), saved);
    EXPECT_EQ(expectOk(repository.settings()), saved);
    // An array is valid JSON but not a settings object. It has to be reported, since falling back
    // to the defaults would hide the damage.
    shell("UPDATE settings SET value='[1]'");
    EXPECT_EQ(repository.settings().error(), (Error{"corrupt-data", "Invalid stored record"}));
}

TEST_F(PrinterRecords, PagesThroughPrintersByRowId) {
    // The three printers get row ids 1 to 3, so a cursor in the cases below can be read as the
    // number of the last printer already seen.
    for (int i = 1; i <= 3; ++i) save(QString("p%1").arg(i), QString("10.0.0.%1").arg(i), 161);
    struct Case {
        qint64 cursor;
        int limit;
        QStringList ids;
    };
    // The cursor is exclusive: cursor 1 with limit 2 gives p2 and p3, and cursor 3 gives nothing.
    // Limits below one are raised to one, so 0 and -5 both return a single row.
    const Case cases[] = {
        {0, 0, {"p1"}},       {0, -5, {"p1"}}, {0, 500, {"p1", "p2", "p3"}},
        {1, 2, {"p2", "p3"}}, {3, 10, {}},
    };
    for (const Case& c : cases) {
        QStringList ids;
        for (const QJsonValue& row : expectOk(repository.printers(c.cursor, c.limit))) {
            ids << row["id"].toString();
            // The id was appended just before, so size() already counts this row. After cursor 1
            // the first row is expected at 1 + 1 = 2.
            EXPECT_EQ(row["rowId"].toInteger(), ids.size() + c.cursor);
        }
        EXPECT_EQ(ids, c.ids) << c.cursor << " " << c.limit;
    }
    // These printers share a host, but their ports run from 1004 to 1060, so no address is used
    // twice. With 60 rows stored, a limit of 500 is cut to 50.
    for (int i = 4; i <= 60; ++i) save(QString("p%1").arg(i), "10.0.1.1", 1000 + i);
    EXPECT_EQ(expectOk(repository.printers(0, 500)).size(), 50);
}

TEST_F(PrinterRecords, FindsPrintersByHostIgnoringCase) {
    for (int i = 1; i <= 5; ++i) save(QString("p%1").arg(i), "office-printer.local", 160 + i);
    save("other", "other.local", 161);
    // Five printers match, on ports 161 to 165, but a lookup by host returns at most four.
    EXPECT_EQ(expectOk(repository.printersByHost("OFFICE-Printer.LOCAL")).size(), 4);
    const QJsonArray other = expectOk(repository.printersByHost("Other.Local"));
    ASSERT_EQ(other.size(), 1);
    // The row id is a paging cursor, so it comes with printers() and not with this lookup.
    EXPECT_FALSE(other[0].toObject().contains("rowId"));
    EXPECT_TRUE(expectOk(repository.printersByHost("nowhere.local")).isEmpty());
}

TEST_F(PrinterRecords, AddressInUseComparesCanonicalHostsAndPort) {
    save("a", "192.168.0.5", 161);
    save("n", "Printer-1.Local", 9161);
    // Saved in a longer spelling than the cases use, so a plain text comparison would miss the
    // match.
    save("v6", "fe80:0:0::1", 161);
    struct Case {
        QString host;
        int port;
        // Id of the printer to leave out of the search, so that one being edited does not clash
        // with itself. An empty id leaves out nobody.
        QString exclude;
        bool inUse;
    };
    const Case cases[] = {
        {"192.168.0.5", 161, "a", false},     // only the printer itself uses it
        {"192.168.0.5", 161, "b", true},      // another printer does
        {"192.168.0.5", 162, "b", false},     // same host, other port
        {"printer-1.local", 9161, "", true},  // names ignore case
        {"fe80::1", 161, "", true},           // one address, two spellings
        {"FE80::0:1", 161, "", true},        {"printer-1.example", 9161, "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expectOk(repository.addressInUse(c.host, c.port, c.exclude)), c.inUse)
            << c.host.toStdString() << ":" << c.port << " excluding " << c.exclude.toStdString();
    }
}

TEST_F(PrinterRecords, SavePrinterKeepsCloudReferenceAndCredentialReference) {
    // The spaces around the host, and around the reference below, must be gone from the stored
    // record.
    QJsonObject config = printerConfig("a", " 10.0.0.9 ", 161);
    config["referenceId"] = " desk-7 ";
    // The credential reference travels as the second argument of savePrinter. A value placed in
    // the config itself is not stored.
    config["credentialRef"] = "dropped";
    const QJsonObject stored = expectOk(repository.savePrinter(config, "store/a"));
    EXPECT_EQ(stored["host"], "10.0.0.9");
    EXPECT_EQ(stored["referenceId"], "desk-7");
    EXPECT_FALSE(stored.contains("credentialRef"));
    // Planted to show that an edit updates the row in place. Deleting and reinserting it would
    // lose this value.
    shell("UPDATE printers SET latest='{\"kept\":true}'");

    // An edit that leaves out the reference keeps it, and an empty credential reference too.
    QJsonObject edit = printerConfig("a", "10.0.0.10", 161);
    EXPECT_EQ(expectOk(repository.savePrinter(edit, {}))["referenceId"], "desk-7");
    EXPECT_EQ(expectOk(repository.printer("a"))["host"], "10.0.0.10");
    EXPECT_EQ(expectOk(repository.credentialReference("a")), "store/a");
    // Both the row id and the latest reading survive the edit, so paging cursors stay valid as
    // well.
    EXPECT_EQ(shell("SELECT rowid||' '||latest FROM printers"), R"(1 {"kept":true})");

    // A credential reference may have up to 200 characters: 201 are refused here and exactly 200
    // are accepted below.
    EXPECT_EQ(
        repository.savePrinter(printerConfig("a", "10.0.0.11", 161), QString(201, 'r')).error(),
        (Error{"invalid-input", "Invalid credential reference"}));
    EXPECT_EQ(repository.savePrinter(printerConfig("a", "10.0.0.11", 0), {}).error(),
              (Error{"invalid-input", "Invalid port"}));
    EXPECT_EQ(expectOk(repository.printer("a"))["host"], "10.0.0.10");
    EXPECT_EQ(expectOk(repository.savePrinter(edit, QString(200, 'r')))["host"], "10.0.0.10");
    EXPECT_EQ(expectOk(repository.credentialReference("a")), QString(200, 'r'));

    // An unknown printer reads as an empty object and not as an error, and its credential
    // reference is the id that was asked for.
    EXPECT_EQ(expectOk(repository.printer("missing")), QJsonObject());
    EXPECT_EQ(expectOk(repository.credentialReference("b")), "b");
}

// One page's reads answer as credentialReference and latest do for each printer, and stop at
// the first failure with what was read before it.
TEST_F(PrinterRecords, PageReadsAnswerAsTheSingleReads) {
    save("p1", "10.0.0.1", 161, "printer_ref1");
    save("p2", "10.0.0.2", 161);
    save("p3", "10.0.0.3", 161);
    shell(
        "UPDATE printers SET latest='{\"attemptedAt\":\"2026-03-01T00:00:00.000Z\"}' "
        "WHERE id='p1'");
    // The unknown id still takes a place in the result, so printers[i] always belongs to the i-th
    // id asked for.
    const QStringList readable{"p1", "p2", "unknown"};
    const Repository::PrinterPageReads page = expectOk(repository.printerPageReads(readable));
    EXPECT_FALSE(page.failure.has_value());
    ASSERT_EQ(page.printers.size(), readable.size());
    for (qsizetype i = 0; i < readable.size(); ++i) {
        EXPECT_EQ(page.printers[i].reference,
                  expectOk(repository.credentialReference(readable[i])));
        EXPECT_EQ(page.printers[i].latest, expectOk(repository.latest(readable[i])));
    }
    EXPECT_EQ(page.printers[0].reference, "printer_ref1");
    EXPECT_EQ(page.printers[1].reference, "p2");

    // The damaged p3 is asked for between two readable printers. Only p1 comes back, and p2 is
    // left out although it could be read. The call itself still succeeds and carries the error in
    // failure.
    shell("UPDATE printers SET latest='[1]' WHERE id='p3'");
    const Repository::PrinterPageReads cut =
        expectOk(repository.printerPageReads({"p1", "p3", "p2"}));
    ASSERT_EQ(cut.printers.size(), 1);
    EXPECT_EQ(cut.printers[0].reference, "printer_ref1");
    ASSERT_TRUE(cut.failure.has_value());
    EXPECT_EQ(*cut.failure, repository.latest("p3").error());
    EXPECT_EQ(*cut.failure, (Error{"corrupt-data", "Invalid stored record"}));
}

TEST_F(PrinterRecords, AlertStateReadsDamageAsNoAlerts) {
    save("a", "10.0.0.1", 161);
    EXPECT_EQ(expectOk(repository.alertState("a")), QJsonArray());
    const QJsonArray keys{"error:bits:bits:1:5:critical", "offline"};
    EXPECT_EQ(expectOk(repository.setAlertState("a", keys)), QJsonObject());
    EXPECT_EQ(expectOk(repository.alertState("a")), keys);
    EXPECT_EQ(shell("SELECT value FROM alert_state"),
              R"(["error:bits:bits:1:5:critical","offline"])");
    // The first value parses but is not an array, the second does not parse at all. Unlike damaged
    // settings, both count as an empty list.
    for (const char* damaged : {"{}", "not json"}) {
        shell(QString("UPDATE alert_state SET value='%1'").arg(damaged));
        EXPECT_EQ(expectOk(repository.alertState("a")), QJsonArray()) << damaged;
    }
}

TEST_F(PrinterRecords, ImportBackupIsAllOrNothing) {
    save("existing", "10.0.0.1", 161);
    expectOk(repository.saveSettings(
        {{"intervalSeconds", 600}, {"lowTonerPercent", 15}, {"notifications", true}}));
    // The raw text is kept, so the comparison after each failed import would notice even a rewrite
    // with equal values.
    const QString settingsBefore = shell("SELECT value FROM settings");

    // Ports arrive as JSON numbers, whichever way the backup file spelled them.
    const QJsonObject parsedPort =
        QJsonDocument::fromJson(R"({"id":"n3","name":"N","host":"10.0.0.3","port":161.0,)"
                                R"("version":"1"})")
            .object();
    struct Case {
        const char* name;
        QJsonArray entries;
        Error expected;
    };
    // Several cases begin with a good entry, so an import that stored entries one by one without
    // undoing them would leave n1 behind. The entry with the existing id has an unused address,
    // which gets it past the address check and makes it fail in the database.
    const Case cases[] = {
        {"same address twice",
         {printerConfig("n1", "10.0.0.2", 161), printerConfig("n2", "10.0.0.2", 161.0)},
         kDuplicate},
        {"address of a stored printer", {printerConfig("n1", "10.0.0.1", 161)}, kDuplicate},
        {"parsed port", {printerConfig("n1", "10.0.0.3", qint64(161)), parsedPort}, kDuplicate},
        {"name case",
         {printerConfig("n1", "Host.Local", 161), printerConfig("n2", "host.local", 161)},
         kDuplicate},
        {"existing id",
         {printerConfig("n1", "10.0.0.4", 161), printerConfig("existing", "10.0.0.5", 161)},
         {"database", "Local storage operation failed"}},
        {"invalid entry",
         {printerConfig("n1", "10.0.0.4", 161), QJsonValue("text")},
         {"invalid-input", "Invalid printer ID"}},
    };
    for (const Case& c : cases) {
        // The settings passed here are acceptable and differ from the stored ones, so a partial
        // import would show in them too.
        EXPECT_EQ(
            repository.importBackup(c.entries, {{"intervalSeconds", 60}, {"lowTonerPercent", 1}})
                .error(),
            c.expected)
            << c.name;
        EXPECT_EQ(printerIds(), "existing") << c.name;
        EXPECT_EQ(shell("SELECT value FROM settings"), settingsBefore) << c.name;
    }

    QJsonArray tooMany;
    // One more than the 1000 allowed. All of them share one address, so getting the count error
    // shows that the size is checked before duplicates.
    for (int i = 0; i < 1001; ++i) tooMany.append(printerConfig(QString("m%1").arg(i), "h", 161));
    EXPECT_EQ(repository.importBackup(tooMany, {}).error(),
              (Error{"invalid-input", "Too many printers in backup"}));
    EXPECT_EQ(repository
                  .importBackup({printerConfig("n1", "10.0.0.4", 161)},
                                {{"intervalSeconds", 5}, {"lowTonerPercent", 1}})
                  .error(),
              (Error{"invalid-input", "Invalid settings or credentials"}));
    EXPECT_EQ(printerIds(), "existing");
}

TEST_F(PrinterRecords, ImportBackupMergesOnlyTheTwoSettings) {
    expectOk(repository.saveSettings(
        {{"intervalSeconds", 600}, {"lowTonerPercent", 15}, {"notifications", true}}));
    // The same host on ports 161 and 162 makes two addresses, so this is no clash.
    const QJsonObject added = expectOk(repository.importBackup(
        {printerConfig("n1", "10.0.0.2", 161), printerConfig("n2", "10.0.0.2", 162)},
        {{"intervalSeconds", 300},
         {"lowTonerPercent", 30},
         {"notifications", false},
         {"webPort", 8080}}));
    EXPECT_EQ(added, QJsonObject({{"added", 2}}));
    EXPECT_EQ(printerIds(), "n1,n2");
    EXPECT_EQ(expectOk(repository.credentialReference("n1")), "n1");
    // Only the interval and the toner limit are taken over. The stored notifications value stays
    // true although the backup says false, and webPort is not added.
    EXPECT_EQ(
        expectOk(repository.settings()),
        QJsonObject({{"intervalSeconds", 300}, {"lowTonerPercent", 30}, {"notifications", true}}));

    const QString before = shell("SELECT value FROM settings");
    // A backup without settings still adds its printers and leaves the stored settings text
    // untouched.
    EXPECT_EQ(expectOk(repository.importBackup({printerConfig("n3", "10.0.0.3", 161)}, {})),
              QJsonObject({{"added", 1}}));
    EXPECT_EQ(shell("SELECT value FROM settings"), before);
}

}  // namespace
}  // namespace orv::test
