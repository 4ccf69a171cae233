// The Reports page in the window over a real collector with an snmpsim printer: the four CSV
// exports and the backup saved byte for byte, usage over the default week and in pages, Cancel
// and closing the window releasing the job, a backup reviewed and imported, the printers the
// collector refuses to import, and backups that are no regular file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "settings-ui/tests/fifo_release.h"
#include "settings-ui/tests/file_dialogs.h"
#include "settings-ui/tests/settings_fixture.h"
#include "tests/support/peer_env.h"
#include "tests/support/qt_printers.h"
#include "tests/support/wait.h"

namespace {

using orv::test::answerFileDialog;
using orv::test::CollectorSession;
using orv::test::peerValue;
using orv::test::SchemePortal;
using orv::test::waitUntil;

// Drives the Reports page through its widgets and checks it against the collector from a second
// side. The window is one client; session.helper is another, which reads jobs back, counts
// printers and records job events. A test arms the answer to a file dialog, clicks, waits for the
// status label, then compares the saved file or the review text with what the helper gets. The
// shared event list has to be cleared before the click whose job is wanted, because the tests read
// its last entry.
class ReportsWindowTest : public ::testing::Test {
protected:
    // The order matters: the collector must run before the printer is saved, and the event handler
    // is connected before the window opens, so no job started from the window goes unrecorded. A
    // fatal assertion here skips the test body, but TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(SchemePortal::instance().ready());
        agentHost = peerValue("snmpsim", "SNMPSIM_HOST");
        agentPort = peerValue("snmpsim", "SNMPSIM_PORT").toInt();
        ASSERT_GT(agentPort, 0) << "snmpsim peer not running";
        ASSERT_TRUE(session.startCollector());
        ASSERT_TRUE(session.savePrinter("p1", "Lobby", agentHost, agentPort, "public", true));
        // The test's own client hears the job events the window's client hears.
        ASSERT_TRUE(session.request("runtime.info").ok());
        // The helper is also the context object of the connection, so the handler goes away with
        // it. Events are appended in order of arrival, which makes events.last() the newest.
        QObject::connect(session.helper.get(), &orv::IpcClient::notification, session.helper.get(),
                         [this](const QString& event, const orv::Json& params) {
                             if (event == "reports.changed") events.append(params);
                         });
        ASSERT_TRUE(session.openWindow());
        // The usage button is enabled once the page has both a connection and a generation, so
        // waiting for it keeps the tests from clicking actions that are still disabled.
        button("nav2")->click();
        ASSERT_TRUE(waitUntil([&] { return button("loadUsage")->isEnabled(); }));
    }
    // The portal is one instance shared by the tests of the process. A test that stops inside a
    // screenshot loop would otherwise leave the dark scheme to the next one. The ready() check
    // covers a SetUp that failed on that same condition.
    void TearDown() override {
        if (SchemePortal::instance().ready()) SchemePortal::instance().set(0);
    }
    // Searches the whole window, nested children included, and gives null when no widget has that
    // name and type. Callers use the result unchecked, so renaming a widget crashes the test
    // instead of failing an assertion.
    template <typename T>
    T* find(const char* name) {
        return session.window->findChild<T*>(QLatin1String(name));
    }
    QPushButton* button(const char* name) { return find<QPushButton>(name); }
    // For buttons that are looked up by their text. The match is exact and the first button in the
    // window wins, on whatever page it sits, so a second button with the same text could be picked
    // instead. Null when there is none.
    QPushButton* labelled(const QString& text) {
        for (QPushButton* each : session.window->findChildren<QPushButton*>()) {
            if (each->text() == text) return each;
        }
        return nullptr;
    }
    QString status() { return find<QLabel>("reportStatus")->text(); }
    QTableWidget* usage() { return find<QTableWidget>("usageTable"); }
    // The review box is found by its type, as the first plain text edit below the page. Adding
    // another such widget to the page could redirect this helper.
    QString review() {
        return find<QWidget>("reportsPage")->findChild<QPlainTextEdit*>()->toPlainText();
    }
    // The whole export of a ready job, read as the panel reads it.
    QByteArray readJob(const QString& jobId) {
        QByteArray bytes;
        // The number of bytes collected so far is the next offset, so the chunks join without
        // gaps. The loop ends on eof or on an error, never on a byte count.
        for (;;) {
            const auto chunk = session.request(
                "reports.read", {{"jobId", jobId}, {"offset", bytes.size()}, {"limit", 65536}});
            // An error becomes the result, in angle brackets, so a comparison with the saved file
            // fails and prints the collector's reason.
            if (!chunk.ok()) return "<" + chunk.error().message.toUtf8() + ">";
            bytes += QByteArray::fromBase64(chunk.value()["data"].toString().toLatin1());
            if (chunk.value()["eof"].toBool()) return bytes;
        }
    }
    // Asks the collector through the helper and not the page, so it also works once the window has
    // been destroyed.
    QString jobState(const QString& jobId) {
        return session.request("reports.state", {{"jobId", jobId}}).value()["status"].toString();
    }
    // Every printer, through printers.list pages.
    int printerCount() {
        int count = 0;
        qint64 cursor = 0;
        for (;;) {
            const auto page = session.request("printers.list", {{"cursor", cursor}, {"limit", 50}});
            // -1 can't equal an expected count, so a failed request isn't mistaken for an empty
            // fleet.
            if (!page.ok()) return -1;
            count += int(page.value()["items"].toArray().size());
            if (!page.value()["hasMore"].toBool()) return count;
            // The collector's cursor is handed back unchanged. With 121 printers and full pages of
            // 50 the loop adds 50, 50 and 21.
            cursor = page.value()["cursor"].toInteger();
        }
    }
    // A fault-history export long enough to be caught running; answers once the window polls it.
    bool startLongExport() {
        // The recursive query makes 400000 fault events for p1 in one statement, written straight
        // to the database. The job has to run long enough for the window to see it unfinished.
        if (!session.sql("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE "
                         "x<400000) INSERT INTO events(printerId,source,key,message,severity,"
                         "firstSeen,lastSeen) SELECT 'p1','bits','k'||x,'Paper jam '||x,'warning',"
                         "'2026-03-01T10:00:00.000Z','2026-03-01T10:00:00.000Z' FROM n")) {
            return false;
        }
        // Cleared after the slow insert and right before the click, so that the next recorded
        // event comes from this export.
        events.clear();
        auto seen = answerFileDialog(dir.filePath("history.csv"));
        button("exportHistory")->click();
        // The page polls a job that was not ready in the answer to its start. An active timer
        // therefore shows that the job is running and can be cancelled; an export finishing too
        // early makes this helper return false.
        auto* poll = find<QTimer>("reportsPoll");
        return seen->seen && waitUntil([&] { return poll->isActive(); });
    }
    // The job the collector ended after its cancellation.
    QString cancelledJob() {
        // Waits up to a minute for the job's event. Both a timeout and a job that ended in another
        // state give an empty string, which the callers assert against.
        if (!waitUntil([&] { return !events.isEmpty(); }, 60000)) return {};
        return events.last()["status"] == "cancelled" ? events.last()["jobId"].toString() : "";
    }
    // True means the calculation has ended, not that it succeeded: a refusal by the collector also
    // disables Cancel and replaces the "Preparing" text. Callers have to check the status
    // themselves.
    bool calculate() {
        button("loadUsage")->click();
        return waitUntil(
            [&] { return !labelled("Cancel")->isEnabled() && !status().startsWith("Preparing"); },
            30000);
    }

    // A backup file of these printers, with the two restorable preferences.
    QString writeBackup(const QString& name, const QJsonArray& printers) {
        const QString path = dir.filePath(name);
        QFile file(path);
        // An empty path reports a file that could not be opened. Otherwise the file is closed when
        // this function returns, so its content is complete before the page opens it.
        if (!file.open(QIODevice::WriteOnly)) return {};
        file.write(QJsonDocument(QJsonObject{{"format", "orv-harborlamp"},
                                             {"version", 1},
                                             {"printers", printers},
                                             {"settings", QJsonObject{{"intervalSeconds", 300},
                                                                      {"lowTonerPercent", 15}}}})
                       .toJson(QJsonDocument::Compact));
        return path;
    }

    // Members are destroyed in reverse order, so the session, and with it the collector, outlives
    // the folder and the event list below.
    CollectorSession session;
    QString agentHost;
    int agentPort = 0;
    // The parameters of the reports.changed notifications; the tests use their jobId and status.
    QList<QJsonObject> events;
    // Takes the saved exports and the backups to import. It is removed with the fixture, so files
    // don't carry over between tests.
    QTemporaryDir dir;
};

QJsonObject backupPrinter(const QString& id, const QString& name, const QString& host,
                          int port = 161) {
    return {{"id", id}, {"name", name}, {"host", host}, {"port", port}, {"version", "2c"}};
}

// Each export is compared with a second, independent read of the same job. That read works because
// a saved job stays with the collector until the page starts its next one, so it has to come
// before the next click.
TEST_F(ReportsWindowTest, ExportsAreSavedAsTheCollectorHandsThemOut) {
    // The object name of the button and the file name that the save dialog should offer for it.
    struct Case {
        const char* button;
        const char* proposed;
    };
    const Case cases[] = {{"exportFleet", "harborlamp-fleet.csv"},
                          {"exportCounters", "harborlamp-report.csv"},
                          {"exportHistory", "harborlamp-history.csv"},
                          {"exportUsage", "harborlamp-usage-csv.csv"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        const QString path = dir.filePath(c.proposed);
        // Without this the previous export's event would satisfy the wait below, and the bytes
        // would be compared with the wrong job.
        events.clear();
        // The answer has to be armed before the click, since the click is what opens the dialog.
        auto seen = answerFileDialog(path);
        button(c.button)->click();
        // The page writes "Saved" when the file is finished, so the file may be read from here on.
        // A failure prints the status that was there instead.
        ASSERT_TRUE(waitUntil([&] { return status() == "Saved " + QString(c.proposed); }, 30000))
            << status().toStdString();
        EXPECT_EQ(seen->title, "Save Harborlamp export");
        EXPECT_EQ(seen->proposed, c.proposed);
        EXPECT_EQ(seen->filters, QStringList{"CSV (*.csv)"});
        // The event reaches the test over its own connection and may arrive after the window has
        // already finished saving.
        ASSERT_TRUE(waitUntil([&] { return !events.isEmpty(); }));
        const QString jobId = events.last()["jobId"].toString();
        EXPECT_EQ(events.last()["status"], "ready");
        QFile saved(path);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        const QByteArray bytes = saved.readAll();
        EXPECT_FALSE(bytes.isEmpty());
        EXPECT_EQ(bytes, readJob(jobId));
    }
    EXPECT_TRUE(QFile(dir.filePath("harborlamp-fleet.csv")).size() > 0);
    QFile fleet(dir.filePath("harborlamp-fleet.csv"));
    ASSERT_TRUE(fleet.open(QIODevice::ReadOnly));
    // The name of the fixture's printer shows that the fleet export holds data and not just a
    // heading row.
    EXPECT_TRUE(fleet.readAll().contains("Lobby"));

    // The backup: what backup.download hands out (the same store gives the same bytes again).
    const QString backupPath = dir.filePath("harborlamp-backup.json");
    // The backup starts with backup.download instead of reports.start, so the loop above doesn't
    // cover it.
    auto seen = answerFileDialog(backupPath);
    button("saveBackup")->click();
    ASSERT_TRUE(waitUntil([&] { return status() == "Saved harborlamp-backup.json"; }, 30000))
        << status().toStdString();
    EXPECT_EQ(seen->proposed, "harborlamp-backup.json");
    EXPECT_EQ(seen->filters, QStringList{"Configuration backup (*.json)"});
    QFile backup(backupPath);
    ASSERT_TRUE(backup.open(QIODevice::ReadOnly));
    const QByteArray bytes = backup.readAll();
    // This creates a second job of its own. Nothing has changed in the store since the click, so
    // its bytes have to equal those the window saved.
    const auto again = session.request("backup.download", {{"kind", "backup"}, {"filters", {}}});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(bytes, readJob(again.value()["jobId"].toString()));
    // Checks the content as well as the transfer: the first printer in the backup is the one SetUp
    // saved.
    EXPECT_EQ(QJsonDocument::fromJson(bytes)["printers"][0]["host"], agentHost);
}

TEST_F(ReportsWindowTest, UsageOverTheDefaultWeekAndInPages) {
    // The date fields are left as the page sets them, so this run covers the default period.
    ASSERT_TRUE(calculate());
    EXPECT_EQ(status(),
              "Usage calculated. Blank counts have insufficient comparable readings; see "
              "coverage notes.");
    ASSERT_GE(usage()->rowCount(), 1);
    EXPECT_EQ(usage()->item(0, 0)->text(), "Lobby");
    // A count needs two readings to compare. The fixture's printer has just been added, so its row
    // carries the note about the first reading instead.
    EXPECT_TRUE(usage()->item(0, 6)->text().contains("Partial: first reading establishes baseline"))
        << usage()->item(0, 6)->text().toStdString();
    EXPECT_FALSE(labelled("Next 50 rows")->isEnabled());

    // The collector judges the dates.
    auto* from = find<QWidget>("reportsPage")->findChildren<QDateEdit*>().value(0);
    // 400 days back is more than the one year allowed. The page sends the dates all the same and
    // shows the collector's refusal.
    from->setDate(QDate::currentDate().addDays(-400));
    ASSERT_TRUE(calculate());
    EXPECT_EQ(status(), "Choose valid dates within one year, grouping and timezone");
    // A refused calculation leaves the rows of the previous one in the table.
    EXPECT_GE(usage()->rowCount(), 1);
    // Back to a range within the limit; otherwise the paging below would be refused as well.
    from->setDate(QDate::currentDate().addDays(-7));

    // 120 more printers with readings: three pages.
    ASSERT_TRUE(session.sql(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<120) "
        "INSERT INTO printers(id,config) SELECT printf('q%03d',x),json_object('id',"
        "printf('q%03d',x),'name',printf('Seeded %03d',x),'host','192.0.2.'||x,'port',161,"
        "'version','2c') FROM n;"
        "INSERT INTO snapshots(printerId,observedAt,data) SELECT p.id,s.observedAt,s.data "
        "FROM printers p JOIN (SELECT * FROM snapshots WHERE printerId='p1' ORDER BY id "
        "LIMIT 1) s WHERE p.id LIKE 'q%';"));
    // Each seeded printer got a copy of p1's first reading, so it falls into the same period and
    // yields a row. With Lobby that makes 121 printers: pages of 50, 50 and at least 21 rows.
    ASSERT_TRUE(calculate());
    EXPECT_EQ(usage()->rowCount(), 50);
    int pages = 1;
    // The limit of 10 ends the loop if the button should stay enabled for good; the count of pages
    // then fails the test.
    while (labelled("Next 50 rows")->isEnabled() && pages < 10) {
        const QString first = usage()->item(0, 0)->text();
        labelled("Next 50 rows")->click();
        // An idle page alone proves nothing, because the old rows stay until the answer comes. The
        // changed first name shows that the new page is in the table.
        ASSERT_TRUE(waitUntil([&] {
            return !labelled("Cancel")->isEnabled() && usage()->item(0, 0)->text() != first;
        }));
        ++pages;
    }
    EXPECT_EQ(pages, 3);
    // A lower bound, since a printer can have more than one row; the exact check is the number of
    // pages.
    EXPECT_GE(usage()->rowCount(), 21);
    EXPECT_FALSE(labelled("Next 50 rows")->isEnabled());
}

TEST_F(ReportsWindowTest, CancelReleasesTheRunningJob) {
    ASSERT_TRUE(startLongExport());
    // The status is compared right after the click, without waiting: the page reports the
    // cancellation itself and doesn't wait for the collector's answer.
    labelled("Cancel")->click();
    EXPECT_EQ(status(), "Cancelled");
    const QString jobId = cancelledJob();
    ASSERT_FALSE(jobId.isEmpty());
    // The page saying "Cancelled" is not enough. The event and this state show that the collector
    // really ended the job.
    EXPECT_EQ(jobState(jobId), "cancelled");
    EXPECT_TRUE(button("exportHistory")->isEnabled());
    // The name was already chosen in the dialog, yet no file may appear under it when the export
    // doesn't finish.
    EXPECT_FALSE(QFile::exists(dir.filePath("history.csv")));
}

TEST_F(ReportsWindowTest, ClosingTheWindowReleasesTheJob) {
    ASSERT_TRUE(startLongExport());
    // Destroys the window while its job runs. The helper is a separate client, so it still hears
    // how the job ends.
    session.window.reset();
    const QString jobId = cancelledJob();
    ASSERT_FALSE(jobId.isEmpty());
    EXPECT_EQ(jobState(jobId), "cancelled");
}

TEST_F(ReportsWindowTest, BackupReviewedAndImported) {
    QJsonArray printers;
    // This entry has another id and name than the fixture's printer but the same host and port.
    // The import counts it as existing, which shows that the address decides and not the id.
    printers.append(QJsonObject{{"id", "old"},
                                {"name", "Again"},
                                {"host", agentHost},
                                {"port", agentPort},
                                {"version", "2c"}});
    for (int i = 1; i <= 120; ++i) {
        // Pads to three digits, so 7 becomes "b007".
        const QString id = QStringLiteral("b%1").arg(i, 3, 10, QChar('0'));
        printers.append(QJsonObject{{"id", id},
                                    {"name", QStringLiteral("Branch %1").arg(i, 3, 10, QChar('0'))},
                                    {"host", QStringLiteral("192.0.2.%1").arg(i)},
                                    {"port", 161},
                                    {"version", "2c"}});
    }
    const QString path = dir.filePath("fleet.json");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{"format", "orv-harborlamp"},
                                             {"version", 1},
                                             {"printers", printers},
                                             {"settings", QJsonObject{{"intervalSeconds", 300},
                                                                      {"lowTonerPercent", 15}}}})
                       .toJson(QJsonDocument::Compact));
    }
    // The rows are needed for the screenshots of the page's top further down.
    ASSERT_TRUE(calculate());
    auto seen = answerFileDialog(path);
    button("chooseBackup")->click();
    ASSERT_TRUE(waitUntil([&] { return status() == "Review the backup before importing."; }))
        << status().toStdString();
    EXPECT_EQ(seen->title, "Import configuration");
    QStringList lines = review().split('\n');
    // One heading and the first 50 names; the heading gives the total of 121.
    ASSERT_EQ(lines.size(), 51);
    EXPECT_EQ(lines[0], "Review 121 printers (50 names shown):");
    EXPECT_TRUE(lines.contains(QStringLiteral("Again · %1").arg(agentHost)));
    EXPECT_TRUE(lines.contains("Branch 001 · 192.0.2.1"));
    // Kept without the heading, to be compared once the pages have come round to the start again.
    const QStringList firstNames = lines.mid(1);

    // The page's top with the usage rows, then its foot with the review, in both schemes.
    auto* scroll = find<QScrollArea>("reportsPage");
    // The page is taller than the view, so it is captured in two scroll positions, each in the
    // light and the dark scheme: four pictures.
    for (const char* part : {"top", "foot"}) {
        scroll->verticalScrollBar()->setValue(
            part == QLatin1String("top") ? 0 : scroll->verticalScrollBar()->maximum());
        for (int scheme : {0, 1}) {
            SchemePortal::instance().set(scheme);
            orv::test::saveScreenshot(
                session.window.get(),
                QStringLiteral("reports-%1-%2").arg(part, scheme == 0 ? "light" : "dark"));
        }
    }
    SchemePortal::instance().set(0);

    // The names come from the collector, so the text changes some time after the click. Waiting
    // for the exact heading also checks the range it states.
    const auto nextNames = [&](const QString& heading) {
        labelled("Next backup names")->click();
        return waitUntil([&] { return review().startsWith(heading); });
    };
    ASSERT_TRUE(nextNames("Backup names 51–100 of 121:\n"));
    EXPECT_EQ(review().split('\n').size(), 51);
    ASSERT_TRUE(nextNames("Backup names 101–121 of 121:\n"));
    // The last page has the names 101 to 121, which are 21, and a heading.
    EXPECT_EQ(review().split('\n').size(), 22);
    // After the last page the button goes back to the first instead of being disabled.
    ASSERT_TRUE(nextNames("Backup names 1–50 of 121:\n"));
    EXPECT_EQ(review().split('\n').mid(1), firstNames);

    button("restoreBackup")->click();
    ASSERT_TRUE(waitUntil([&] { return status().startsWith("Imported"); }, 30000))
        << status().toStdString();
    // 121 printers in the file, one of them at an address already known, leaves 120 to add.
    EXPECT_EQ(status(),
              "Imported 120 printers; skipped 1 existing addresses. Enter credentials for the "
              "imported printers.");
    // A finished import uses up the review, and another one needs a backup chosen anew.
    EXPECT_EQ(review(), "");
    EXPECT_FALSE(button("restoreBackup")->isEnabled());
    // The 120 imported printers and the one from SetUp.
    EXPECT_EQ(printerCount(), 121);
    // The fleet page reloads on the collector's printers.changed.
    EXPECT_TRUE(waitUntil([&] { return labelled("Next page")->isEnabled(); }));
}

TEST_F(ReportsWindowTest, RefusedPrintersAreNamedAndSkipped) {
    // Line breaks, a tab and a NUL in names: the collector leaves those printers out.
    const QJsonArray printers{
        backupPrinter("a", "Front desk", "192.0.2.1"),
        backupPrinter("b", "Front\ndesk", "192.0.2.2"),
        backupPrinter("c", "Tab\tname", "192.0.2.3"),
        backupPrinter("d", QString("Nul") + QChar(0) + "name", "192.0.2.4"),
        backupPrinter("e", "Back office", "192.0.2.5"),
        backupPrinter("f", "Lobby again", agentHost, agentPort),
    };
    const QString path = writeBackup("refused.json", printers);
    ASSERT_FALSE(path.isEmpty());
    auto seen = answerFileDialog(path);
    button("chooseBackup")->click();
    ASSERT_TRUE(waitUntil([&] { return status() == "Review the backup before importing."; }))
        << status().toStdString();
    // The control characters are dropped from the names shown, so "Front\ndesk" reads "Frontdesk"
    // and each printer stays on one line of the review. The reason follows its address.
    const QStringList refused{"3 printers will not be imported (3 shown):",
                              "Frontdesk · 192.0.2.2: Invalid printer name or host",
                              "Tabname · 192.0.2.3: Invalid printer name or host",
                              "Nulname · 192.0.2.4: Invalid printer name or host"};
    const QStringList names{"Front desk · 192.0.2.1", "Back office · 192.0.2.5",
                            "Lobby again · " + agentHost};
    // The order is fixed: heading, importable printers, then the refused ones under a heading of
    // their own. The count of 3 in the first line leaves the refused out.
    EXPECT_EQ(review().split('\n'),
              QStringList{"Review 3 printers (3 names shown):"} + names + refused);

    // The page's foot, the review box scrolled to its end.
    auto* scroll = find<QScrollArea>("reportsPage");
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QScrollBar* reviewBar =
        find<QWidget>("reportsPage")->findChild<QPlainTextEdit*>()->verticalScrollBar();
    // The refused printers stand at the end of the text, so the box itself has to be scrolled for
    // them to be in the picture.
    reviewBar->setValue(reviewBar->maximum());
    for (int scheme : {0, 1}) {
        SchemePortal::instance().set(scheme);
        orv::test::saveScreenshot(
            session.window.get(),
            QStringLiteral("reports-refused-%1").arg(scheme == 0 ? "light" : "dark"));
    }
    SchemePortal::instance().set(0);

    // The names pages keep them in view.
    labelled("Next backup names")->click();
    ASSERT_TRUE(waitUntil([&] { return review().startsWith("Backup names"); }));
    // Three names fit on one page, so the button leads back to the same names. Just the first line
    // changes, from "Review" to "Backup names".
    EXPECT_EQ(review().split('\n'), QStringList{"Backup names 1–3 of 3:"} + names + refused);

    button("restoreBackup")->click();
    ASSERT_TRUE(waitUntil([&] { return status().startsWith("Imported"); }, 30000))
        << status().toStdString();
    // Six printers are in the file. Two are added; the 4 skipped are the three refused ones and
    // "Lobby again", whose address is taken.
    EXPECT_EQ(status(),
              "Imported 2 printers; skipped 4 existing addresses. Enter credentials for the "
              "imported printers.");
    // The fixture's printer, "Front desk" and "Back office".
    EXPECT_EQ(printerCount(), 3);

    // A backup the collector refuses nothing of reads as before.
    const QString plain = writeBackup("plain.json", {backupPrinter("g", "Annex", "192.0.2.9")});
    answerFileDialog(plain);
    button("chooseBackup")->click();
    ASSERT_TRUE(waitUntil([&] { return status() == "Review the backup before importing."; }))
        << status().toStdString();
    // With nothing refused there is no second heading at all, not one with a zero.
    EXPECT_EQ(review(), "Review 1 printers (1 names shown):\nAnnex · 192.0.2.9");
    button("restoreBackup")->click();
    ASSERT_TRUE(waitUntil([&] { return status().startsWith("Imported"); }, 30000));
    EXPECT_EQ(status(),
              "Imported 1 printers; skipped 0 existing addresses. Enter credentials for the "
              "imported printers.");
}

// Opening a FIFO for reading blocks until a writer comes, and /dev/zero never ends, so a page that
// simply opened and read its file would hang the window. Each path must be turned down before
// that, including the FIFO reached through a link.
TEST_F(ReportsWindowTest, ABackupThatIsNoRegularFileIsRefusedAtOnce) {
    const QString fifo = dir.filePath("fifo.json");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The link tests that the target's type decides: a check of the link itself would not see the
    // FIFO behind it.
    const QString linked = dir.filePath("linked.json");
    ASSERT_TRUE(QFile::link(fifo, linked));
    const QString device = dir.filePath("zero.json");
    ASSERT_TRUE(QFile::link("/dev/zero", device));
    for (const QString& path : {fifo, linked, device}) {
        SCOPED_TRACE(path.toStdString());
        // Has to exist before the click, so that a window stuck in the open can be let go and the
        // test ends with a failure instead of hanging.
        orv::test::FifoRelease release(fifo);
        auto seen = answerFileDialog(path);
        button("chooseBackup")->click();
        // Checked without a wait, since the dialog has been answered by the time click() returns.
        ASSERT_TRUE(seen->seen);
        EXPECT_FALSE(release.release()) << "the window waited for a writer";
        EXPECT_TRUE(waitUntil([&] {
            return status() == "Choose a readable configuration backup of at most 1 MiB";
        })) << status().toStdString();
        // A refused file leaves nothing to review or restore, while another one can be chosen at
        // once.
        EXPECT_EQ(review(), "");
        EXPECT_TRUE(button("chooseBackup")->isEnabled());
        EXPECT_FALSE(button("restoreBackup")->isEnabled());
    }
    // A regular file behind a link is still read.
    const QString backup = writeBackup("real.json", {backupPrinter("r", "Annex", "192.0.2.9")});
    const QString link = dir.filePath("link-to-real.json");
    ASSERT_TRUE(QFile::link(backup, link));
    answerFileDialog(link);
    button("chooseBackup")->click();
    ASSERT_TRUE(waitUntil([&] { return status() == "Review the backup before importing."; }))
        << status().toStdString();
    EXPECT_EQ(review(), "Review 1 printers (1 names shown):\nAnnex · 192.0.2.9");
}

}  // namespace
