// The Reports page against a collector scripted in this process: the exact requests it sends,
// and the transfers and timings a real collector never produces.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include "settings-ui/reports_panel.h"
#include "settings-ui/tests/file_dialogs.h"
#include "settings-ui/tests/scripted_collector.h"
#include "tests/support/wait.h"

namespace {

using orv::test::answerFileDialog;
using orv::test::drainEvents;
using orv::test::waitUntil;

// Lower-case hexadecimal, the form in which the scripted collector states the checksum of a file.
QString digest(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The answer for a job that is finished at once, which spares the page any polling. Without a
// second argument the checksum is the true one; a different value provokes a mismatch.
QJsonObject readyFile(const QByteArray& bytes, const QString& sha256 = {}) {
    return {{"jobId", "job-1"},
            {"status", "ready"},
            {"result", QJsonObject{{"bytes", bytes.size()},
                                   {"sha256", sha256.isEmpty() ? digest(bytes) : sha256}}}};
}

// A chunk's nextOffset follows from the data: 34490 bytes at 65536 give 100026. Offset, total and
// eof are taken as passed, so a test can make them contradict the data.
QJsonObject chunk(qint64 offset, const QByteArray& data, qint64 total, bool eof) {
    return {{"data", QString::fromLatin1(data.toBase64())},
            {"offset", offset},
            {"nextOffset", offset + data.size()},
            {"total", total},
            {"eof", eof}};
}

// A file that can't be opened reads as a marker and so differs from an empty file.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Puts the panel alone on a scripted client, without a window or collector process. A test sets
// the answers first, clicks, and then checks both what the page shows and the exact requests in
// received(). With hold() and releaseHeld() an answer can be delayed, which makes the order of
// events certain where a real collector would leave it to chance.
class ReportsScriptedTest : public ::testing::Test {
protected:
    // The cancel answers are set for all tests, since the page releases jobs and uploads on its
    // own. The panel gets a connected client, and its actions stay disabled until a generation of
    // 0 or more is set.
    void SetUp() override {
        collector.answer("reports.cancel", QJsonObject{{"status", "cancelled"}});
        collector.answer("backup.cancel", QJsonObject{});
        ASSERT_TRUE(collector.connect());
        panel = std::make_unique<orv::ReportsPanel>(collector.client);
        panel->show();
        panel->setGeneration(0);
    }
    QPushButton* button(const char* name) {
        return panel->findChild<QPushButton*>(QLatin1String(name));
    }
    QPushButton* labelled(const QString& text) {
        for (QPushButton* each : panel->findChildren<QPushButton*>()) {
            if (each->text() == text) return each;
        }
        return nullptr;
    }
    QString status() { return panel->findChild<QLabel*>("reportStatus")->text(); }
    QString review() { return panel->findChild<QPlainTextEdit*>()->toPlainText(); }
    // Returns when the dialog has been answered; the export itself may still be running, so
    // callers wait for the status. The fatal assertion ends just this helper, not the test.
    void clickExport(const char* name, const QString& path) {
        auto seen = answerFileDialog(path);
        button(name)->click();
        ASSERT_TRUE(waitUntil([&] { return seen->seen; }));
    }
    // An import of the file, up to its preview.
    QString backupFile(const QByteArray& bytes) {
        const QString path = dir.filePath("backup.json");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    }
    // Scripts the three steps of an upload: begin gives the id, the chunks are acknowledged, and
    // preview opens the review of two printers. A test can replace single answers afterwards.
    void scriptUpload() {
        collector.answer("backup.begin", QJsonObject{{"uploadId", "up-1"}});
        // Acknowledges the offset plus the decoded size, as 65536 bytes at 65536 give 131072. The
        // length of the base64 text would be a third too large.
        collector.answer("backup.chunk", [](const QJsonObject& params) -> orv::Result<QJsonObject> {
            const auto data =
                QByteArray::fromBase64(params.value("data").toString().toLatin1()).size();
            return QJsonObject{{"offset", params.value("offset").toInteger() + data}};
        });
        collector.answer("backup.preview", QJsonObject{{"previewId", "pv-1"},
                                                       {"count", 2},
                                                       {"names", QJsonArray{"A · a", "B · b"}}});
    }
    // Ends with the dialog, while the upload goes on. Callers have to wait for the status or for a
    // request.
    void importFile(const QString& path) {
        auto seen = answerFileDialog(path);
        button("chooseBackup")->click();
        ASSERT_TRUE(waitUntil([&] { return seen->seen; }));
        EXPECT_EQ(seen->title, "Import configuration");
        EXPECT_EQ(seen->filters, QStringList{"Configuration backup (*.json)"});
    }

    // Declared before the panel, which works on its client, and therefore destroyed after it.
    orv::test::ScriptedCollector collector;
    std::unique_ptr<orv::ReportsPanel> panel;
    QTemporaryDir dir;
};

TEST_F(ReportsScriptedTest, ActionsNeedAGenerationAndTheConnection) {
    const char* actions[] = {"loadUsage",     "exportUsage", "exportFleet", "exportCounters",
                             "exportHistory", "saveBackup",  "chooseBackup"};
    // SetUp has already set generation 0, so all seven actions start out enabled.
    for (const char* name : actions) EXPECT_TRUE(button(name)->isEnabled()) << name;
    panel->setGeneration(-1);
    for (const char* name : actions) EXPECT_FALSE(button(name)->isEnabled()) << name;
    // The client is still connected, so it is the generation of -1 alone that disabled the
    // actions.
    EXPECT_TRUE(collector.client.isReady());
    // These three depend on a running job, further rows and a review, none of which exists yet.
    EXPECT_FALSE(labelled("Cancel")->isEnabled());
    EXPECT_FALSE(labelled("Next 50 rows")->isEnabled());
    EXPECT_FALSE(button("restoreBackup")->isEnabled());
}

// Each case breaks one property of a transfer and must leave the old file in place. The last case
// looks odd but is valid and must be saved.
TEST_F(ReportsScriptedTest, ChunkFaultsLeaveTheChosenFileAsItWas) {
    const QByteArray content = "printer,host\nLobby,192.0.2.1\n";
    const QByteArray old = "the old file\n";
    const qint64 size = content.size();
    struct Case {
        const char* what;
        // Gets the offset the page asked for, so a case can answer the first read and later ones
        // differently.
        std::function<QJsonObject(qint64 offset)> read;
        QString sha256;
        QString expected;
    };
    const QString invalid = "Invalid export transfer";
    const Case cases[] = {
        {"line break in the base64",
         [&](qint64) {
             // Qt's base64 decoder skips such characters by default and would return the full
             // content. Only a check of the text itself can notice the line break.
             QJsonObject c = chunk(0, content, size, true);
             QString data = c["data"].toString();
             c["data"] = data.insert(8, '\n');
             return c;
         },
         {},
         invalid},
        {"nextOffset one too far",
         [&](qint64) {
             // The content has 29 bytes, so 30 doesn't match the data although the data is
             // complete.
             QJsonObject c = chunk(0, content, size, true);
             c["nextOffset"] = size + 1;
             return c;
         },
         {},
         invalid},
        {"total other than bytes",
         [&](qint64) { return chunk(0, content, size + 1, true); },
         {},
         invalid},
        {"empty chunk without eof",
         [&](qint64 at) { return chunk(at, {}, size, false); },
         {},
         invalid},
        {"offset other than the bytes written",
         [&](qint64) {
             // The data is right but claims to start at 1, while nothing has been written yet.
             QJsonObject c = chunk(0, content, size, true);
             c["offset"] = 1;
             return c;
         },
         {},
         invalid},
        {"digest mismatch", [&](qint64) { return chunk(0, content, size, true); },
         digest("something else"), "Export checksum failed; the existing file was preserved"},
        {"empty last chunk with eof",
         [&](qint64 at) {
             // The first answer brings all 29 bytes without eof, so the page has to ask again at
             // 29. The empty chunk is accepted there because it carries eof; the same chunk
             // without it is a fault.
             return at == 0 ? chunk(0, content, size, false) : chunk(at, {}, size, true);
         },
         {},
         "Saved harborlamp-fleet.csv"},
    };
    const QString path = dir.filePath("harborlamp-fleet.csv");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Written anew for each case, so that a case can't pass because of what the one before
            // it left.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(old);
        }
        collector.answer("reports.start", readyFile(content, c.sha256));
        collector.answer("reports.read",
                         [&c](const QJsonObject& params) -> orv::Result<QJsonObject> {
                             return c.read(params.value("offset").toInteger());
                         });
        // Counted before the click, since the requests add up over the cases. The case that saves
        // has to stay last: its job is released by the next start, which would give a following
        // case one cancel too many.
        const qsizetype cancels = collector.received("reports.cancel").size();
        clickExport("exportFleet", path);
        ASSERT_TRUE(waitUntil([&] { return status() == c.expected; })) << status().toStdString();
        const bool saved = c.expected.startsWith("Saved");
        EXPECT_EQ(readAll(path), saved ? content : old);
        // The chosen file must be the sole one listed, which leaves no room for a partial download
        // beside it.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"harborlamp-fleet.csv"});
        // A failure releases the job at once; a saved one stays until the next start.
        ASSERT_TRUE(waitUntil([&] {
            return collector.received("reports.cancel").size() == cancels + (saved ? 0 : 1);
        }));
        // The page is ready for another export after a failure as well as after a success.
        EXPECT_TRUE(button("exportFleet")->isEnabled());
    }
    EXPECT_EQ(collector.received("reports.start").last(),
              (QJsonObject{{"kind", "fleet"}, {"filters", QJsonObject()}}));
    // The first read starts at 0 and asks for 64 KiB, the most one chunk brings.
    EXPECT_EQ(collector.received("reports.read").first(),
              (QJsonObject{{"jobId", "job-1"}, {"offset", 0}, {"limit", 65536}}));
}

TEST_F(ReportsScriptedTest, BackupSaveDownloadsWithoutPolling) {
    // With the 26 bytes put in front, the backup has 100026 bytes: more than one chunk, less than
    // two.
    QByteArray bytes(100000, 'x');
    bytes.prepend("{\"format\":\"orv-harborlamp\"");
    collector.answer("backup.download", readyFile(bytes));
    collector.answer("reports.read", [&](const QJsonObject& params) -> orv::Result<QJsonObject> {
        const qint64 offset = params.value("offset").toInteger();
        const QByteArray part = bytes.mid(offset, 65536);
        // Sets eof when the part reaches the end: 65536 for the first read, and 65536 + 34490 =
        // 100026 for the second.
        return chunk(offset, part, bytes.size(), offset + part.size() == bytes.size());
    });
    const QString path = dir.filePath("mine.json");
    auto seen = answerFileDialog(path);
    button("saveBackup")->click();
    ASSERT_TRUE(waitUntil([&] { return seen->seen; }));
    EXPECT_EQ(seen->title, "Save Harborlamp export");
    // The dialog proposes a fixed name, but the status below names the file that was actually
    // chosen.
    EXPECT_EQ(seen->proposed, "harborlamp-backup.json");
    EXPECT_EQ(seen->filters, QStringList{"Configuration backup (*.json)"});
    ASSERT_TRUE(waitUntil([&] { return status() == "Saved mine.json"; })) << status().toStdString();
    EXPECT_EQ(readAll(path), bytes);
    EXPECT_EQ(collector.received("backup.download"),
              (QList<QJsonObject>{{{"kind", "backup"}, {"filters", QJsonObject()}}}));
    // The answer to backup.download is already ready, so neither a start nor a question about the
    // job's state may follow.
    EXPECT_TRUE(collector.received("reports.start").isEmpty());
    EXPECT_TRUE(collector.received("reports.state").isEmpty());
    // One read for each of the two chunks, and none after eof.
    EXPECT_EQ(collector.received("reports.read").size(), 2);
}

TEST_F(ReportsScriptedTest, RunningJobIsPolledAndOnlyItsOwnEventCounts) {
    // The job never becomes ready by polling in this test, so the rows can come from nothing but
    // the broadcast.
    collector.answer("reports.start", QJsonObject{{"jobId", "job-1"}, {"status", "running"}});
    collector.answer("reports.state", QJsonObject{{"jobId", "job-1"}, {"status", "running"}});
    button("loadUsage")->click();
    ASSERT_TRUE(waitUntil([&] { return !collector.received("reports.start").isEmpty(); }));
    const QJsonObject filters = collector.received("reports.start").first()["filters"].toObject();
    // QJsonObject returns its keys in alphabetical order, so the list doesn't depend on how the
    // page builds the filters.
    EXPECT_EQ(filters.keys(), (QStringList{"from", "group", "timezone", "to"}));
    EXPECT_EQ(filters["group"], "day");
    EXPECT_EQ(status(), "Preparing report…");
    EXPECT_TRUE(labelled("Cancel")->isEnabled());
    for (int tick = 1; tick <= 3; ++tick) {
        // Lets the answers already on their way arrive before the next tick. Calling pollTick()
        // directly avoids waiting for the timer; the count is compared with >= because the timer
        // may add polls of its own.
        drainEvents();
        panel->pollTick();
        ASSERT_TRUE(waitUntil([&] { return collector.received("reports.state").size() >= tick; }));
    }
    const QJsonObject page{{"rows", QJsonArray{QJsonObject{{"name", "Lobby"},
                                                           {"period", "2026-03-01"},
                                                           {"unit", "impressions"},
                                                           {"color", ""},
                                                           {"mono", 12},
                                                           {"total", 40},
                                                           {"notes", QJsonArray{"a", "b"}}}}},
                           {"nextCursor", ""}};
    // The same page under another job's id. Its content would be accepted, so the id is the one
    // reason to ignore it.
    collector.broadcast("reports.changed",
                        {{"jobId", "job-2"}, {"status", "ready"}, {"result", page}});
    drainEvents();
    // There is no signal for an event being ignored, so the page is given a moment in which a
    // wrong row would show up.
    QTest::qWait(100);
    auto* table = panel->findChild<QTableWidget*>("usageTable");
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_EQ(status(), "Preparing report…");
    // The page takes the rows from the event and doesn't need another poll.
    collector.broadcast("reports.changed",
                        {{"jobId", "job-1"}, {"status", "ready"}, {"result", page}});
    ASSERT_TRUE(waitUntil([&] { return table->rowCount() == 1; }));
    EXPECT_EQ(table->item(0, 0)->text(), "Lobby");
    // Columns 4 and 5 hold the mono and total counts; column 6 joins the notes with a semicolon.
    EXPECT_EQ(table->item(0, 4)->text(), "12");
    EXPECT_EQ(table->item(0, 5)->text(), "40");
    EXPECT_EQ(table->item(0, 6)->text(), "a; b");
    EXPECT_FALSE(labelled("Next 50 rows")->isEnabled());
    EXPECT_FALSE(labelled("Cancel")->isEnabled());

    // Cancel of a running job: the collector hears of it, the table stays.
    const qsizetype polls = collector.received("reports.state").size();
    button("loadUsage")->click();
    ASSERT_TRUE(waitUntil([&] { return collector.received("reports.state").size() > polls; }));
    labelled("Cancel")->click();
    EXPECT_EQ(status(), "Cancelled");
    // Two in all: the finished first job is released when the second calculation starts, and
    // Cancel releases the second.
    ASSERT_TRUE(waitUntil([&] { return collector.received("reports.cancel").size() == 2; }));
    EXPECT_EQ(collector.received("reports.cancel").last(), (QJsonObject{{"jobId", "job-1"}}));
    // A cancelled calculation doesn't clear the result of the one before.
    EXPECT_EQ(table->rowCount(), 1);
}

TEST_F(ReportsScriptedTest, AnOversizedUsagePageFails) {
    QJsonArray rows;
    // One row more than the 50 a page may have. The answer also offers a next cursor, which must
    // not be taken over either.
    for (int i = 0; i < 51; ++i) rows.append(QJsonObject{{"name", i}});
    collector.answer("reports.start",
                     QJsonObject{{"jobId", "job-1"},
                                 {"status", "ready"},
                                 {"result", QJsonObject{{"rows", rows}, {"nextCursor", "c"}}}});
    button("loadUsage")->click();
    ASSERT_TRUE(waitUntil([&] { return status() == "Usage page exceeds limit"; }));
    // The page is refused as a whole; the first 50 rows are not shown.
    EXPECT_EQ(panel->findChild<QTableWidget*>("usageTable")->rowCount(), 0);
    EXPECT_FALSE(labelled("Next 50 rows")->isEnabled());
}

TEST_F(ReportsScriptedTest, DisconnectionDuringADownloadLeavesTheFile) {
    const QByteArray content(200000, 'c');
    collector.answer("reports.start", readyFile(content));
    collector.answer("reports.read", [&](const QJsonObject& params) -> orv::Result<QJsonObject> {
        const qint64 offset = params.value("offset").toInteger();
        return chunk(offset, content.mid(offset, 65536), content.size(), false);
    });
    const QString path = dir.filePath("history.csv");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("old");
    }
    // The request is recorded but its answer is kept back, so the connection is certain to break
    // in the middle of the download.
    collector.hold("reports.read");
    clickExport("exportHistory", path);
    ASSERT_TRUE(waitUntil([&] { return !collector.received("reports.read").isEmpty(); }));
    collector.client.close();
    ASSERT_TRUE(waitUntil([&] { return status() == "Collector disconnected"; }));
    // The download had no chance to finish, so the earlier content and the single file name must
    // remain.
    EXPECT_EQ(readAll(path), "old");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"history.csv"});
    EXPECT_FALSE(labelled("Cancel")->isEnabled());
    // Exports need the connection, so the button stays disabled after the loss, unlike after a
    // failed transfer.
    EXPECT_FALSE(button("exportHistory")->isEnabled());
}

TEST_F(ReportsScriptedTest, UploadSizeLimits) {
    scriptUpload();
    // Exactly 1 MiB is still allowed: 1048576 = 16 × 65536, so the upload takes 16 full chunks and
    // no empty one after them.
    importFile(backupFile(QByteArray(1048576, 'b')));
    ASSERT_TRUE(waitUntil([&] { return status() == "Review the backup before importing."; }))
        << status().toStdString();
    const QList<QJsonObject> chunks = collector.received("backup.chunk");
    ASSERT_EQ(chunks.size(), 16);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(chunks[i]["uploadId"], "up-1");
        // The multiplication is done in 64 bits to match the type of the offset. The last chunk
        // starts at 15 × 65536 = 983040.
        EXPECT_EQ(chunks[i]["offset"].toInteger(), i * 65536LL);
        EXPECT_EQ(chunks[i]["data"].toString(), QByteArray(65536, 'b').toBase64());
    }
    EXPECT_EQ(collector.received("backup.begin"), (QList<QJsonObject>{{{"generation", 0}}}));
    // Preview names the upload and the generation it was begun with.
    EXPECT_EQ(collector.received("backup.preview"),
              (QList<QJsonObject>{{{"generation", 0}, {"uploadId", "up-1"}}}));
    EXPECT_EQ(review(), "Review 2 printers (2 names shown):\nA · a\nB · b");

    // One byte more: refused before any request; the review is gone.
    importFile(backupFile(QByteArray(1048577, 'b')));
    ASSERT_TRUE(waitUntil(
        [&] { return status() == "Choose a readable configuration backup of at most 1 MiB"; }));
    // Still the one from the first import: the size is checked before the collector is asked.
    EXPECT_EQ(collector.received("backup.begin").size(), 1);
    EXPECT_EQ(review(), "");
    EXPECT_FALSE(button("restoreBackup")->isEnabled());

    // An empty file: straight to the preview, whose refusal shows.
    collector.answer("backup.preview", [](const QJsonObject&) -> orv::Result<QJsonObject> {
        return orv::Error{"invalid-backup", "Backup file is empty"};
    });
    importFile(backupFile({}));
    ASSERT_TRUE(waitUntil([&] { return status() == "Backup file is empty"; }));
    // The empty file does begin an upload, but the number of chunks stays at 16, as there is
    // nothing to send.
    EXPECT_EQ(collector.received("backup.begin").size(), 2);
    EXPECT_EQ(collector.received("backup.chunk").size(), 16);
    EXPECT_EQ(collector.received("backup.preview").size(), 2);
    // The refusal ends the import, so another file can be chosen.
    EXPECT_TRUE(button("chooseBackup")->isEnabled());
}

TEST_F(ReportsScriptedTest, GenerationChangeEndsAReviewAndAnUpload) {
    scriptUpload();
    importFile(backupFile("{}"));
    ASSERT_TRUE(waitUntil([&] { return button("restoreBackup")->isEnabled(); }));
    // A review belongs to the generation it was made in. The change drops it together with its
    // buttons, but the status stays as it was, since no work was interrupted.
    panel->setGeneration(1);
    EXPECT_EQ(review(), "");
    EXPECT_FALSE(button("restoreBackup")->isEnabled());
    EXPECT_FALSE(labelled("Next backup names")->isEnabled());
    EXPECT_EQ(status(), "Review the backup before importing.");

    // Holds the upload at its first chunk, so that the generation changes while an answer is
    // outstanding.
    collector.hold("backup.chunk");
    importFile(backupFile("{}"));
    // The second in all: each of the two imports sends its two bytes as one chunk.
    ASSERT_TRUE(waitUntil([&] { return collector.received("backup.chunk").size() == 2; }));
    EXPECT_EQ(collector.received("backup.begin").last(), (QJsonObject{{"generation", 1}}));
    panel->setGeneration(2);
    // Here work was interrupted, so the page says so, and it tells the collector to drop the
    // upload.
    EXPECT_EQ(status(), "Cloud connection changed; choose the backup again");
    ASSERT_TRUE(waitUntil([&] { return collector.received("backup.cancel").size() == 1; }));
    // The acknowledgement arrives late. It must not carry the abandoned upload on, so the number
    // of previews stays at the 1 of the first import.
    collector.releaseHeld();
    drainEvents();
    EXPECT_EQ(collector.received("backup.preview").size(), 1);
    EXPECT_TRUE(button("chooseBackup")->isEnabled());
    EXPECT_FALSE(labelled("Cancel")->isEnabled());
}

// A restore clicked while a names page is out is ignored rather than dropped half-way (which
// would leave every action disabled until Cancel); once the names are in, it goes out.
TEST_F(ReportsScriptedTest, RestoreWaitsForAnOutstandingNamesPage) {
    scriptUpload();
    // The answer covers both names, and its nextOffset of 0 leads back to the start.
    collector.answer("backup.page", QJsonObject{{"count", 2},
                                                {"offset", 0},
                                                {"names", QJsonArray{"A · a", "B · b"}},
                                                {"nextOffset", 0}});
    collector.answer("backup.restore", QJsonObject{{"added", 2}, {"skipped", 0}});
    importFile(backupFile("{}"));
    ASSERT_TRUE(waitUntil([&] { return button("restoreBackup")->isEnabled(); }));
    // The panel's one check box decides the preferences value of the restore request below.
    panel->findChild<QCheckBox*>()->setChecked(true);
    // Held before the click, so the names request is certain to be outstanding when restore is
    // clicked.
    collector.hold("backup.page");
    labelled("Next backup names")->click();
    ASSERT_TRUE(waitUntil([&] { return collector.received("backup.page").size() == 1; }));
    EXPECT_EQ(collector.received("backup.page").first(),
              (QJsonObject{{"previewId", "pv-1"}, {"offset", 0}}));
    button("restoreBackup")->click();
    // Gives a wrongly sent restore the chance to reach the collector before its absence is
    // checked.
    drainEvents();
    EXPECT_TRUE(collector.received("backup.restore").isEmpty());
    // Cancel would be enabled if the click had started any work. Restore itself stays enabled, so
    // the user can simply click again.
    EXPECT_FALSE(labelled("Cancel")->isEnabled());
    EXPECT_TRUE(button("restoreBackup")->isEnabled());
    collector.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return review().startsWith("Backup names 1–2 of 2:"); }));
    // The same click now goes through, because the names page has been answered.
    button("restoreBackup")->click();
    ASSERT_TRUE(waitUntil([&] { return status().startsWith("Imported"); }));
    EXPECT_EQ(status(),
              "Imported 2 printers; skipped 0 existing addresses. Enter credentials for the "
              "imported printers.");
    // The whole list is compared, so the ignored click must not have been queued and sent later.
    EXPECT_EQ(
        collector.received("backup.restore"),
        (QList<QJsonObject>{{{"generation", 0}, {"previewId", "pv-1"}, {"preferences", true}}}));
    EXPECT_EQ(review(), "");
    EXPECT_FALSE(button("restoreBackup")->isEnabled());
}

// The same for "Next 50 rows": ignored while a names page is out.
TEST_F(ReportsScriptedTest, NextRowsWaitsForAnOutstandingNamesPage) {
    scriptUpload();
    collector.answer("backup.page",
                     QJsonObject{{"count", 2}, {"offset", 0}, {"names", QJsonArray{}}});
    // Ready at once, with a next cursor, which enables "Next 50 rows" without any polling.
    collector.answer(
        "reports.start",
        QJsonObject{{"jobId", "job-1"},
                    {"status", "ready"},
                    {"result", QJsonObject{{"rows", QJsonArray{QJsonObject{{"name", "x"}}}},
                                           {"nextCursor", "50"}}}});
    // An empty page differs from the one row shown before, so the table reveals when it has
    // arrived.
    collector.answer("reports.page", QJsonObject{{"rows", QJsonArray{}}, {"nextCursor", ""}});
    importFile(backupFile("{}"));
    ASSERT_TRUE(waitUntil([&] { return button("restoreBackup")->isEnabled(); }));
    // The calculation leaves the review in place, which the test needs: names and rows must both
    // have a next page.
    button("loadUsage")->click();
    ASSERT_TRUE(waitUntil([&] { return labelled("Next 50 rows")->isEnabled(); }));
    collector.hold("backup.page");
    labelled("Next backup names")->click();
    ASSERT_TRUE(waitUntil([&] { return collector.received("backup.page").size() == 1; }));
    labelled("Next 50 rows")->click();
    drainEvents();
    // A click that had started a request would have enabled Cancel.
    EXPECT_FALSE(labelled("Cancel")->isEnabled());
    collector.releaseHeld();
    drainEvents();
    labelled("Next 50 rows")->click();
    ASSERT_TRUE(
        waitUntil([&] { return panel->findChild<QTableWidget*>("usageTable")->rowCount() == 0; }));
    // One request for two clicks: the first was ignored for good, and the second sent the cursor
    // that the first page had given.
    EXPECT_EQ(collector.received("reports.page"),
              (QList<QJsonObject>{{{"jobId", "job-1"}, {"cursor", "50"}}}));
    // An empty cursor marks the last page.
    EXPECT_FALSE(labelled("Next 50 rows")->isEnabled());
    EXPECT_FALSE(labelled("Cancel")->isEnabled());
}

}  // namespace

namespace {

TEST_F(ReportsScriptedTest, RefusedRestoreKeepsTheReviewForARetry) {
    scriptUpload();
    // Tells the first attempt from the second; the scripted answer fails once and then succeeds.
    int restores = 0;
    collector.answer("backup.restore", [&](const QJsonObject&) -> orv::Result<QJsonObject> {
        if (++restores == 1) return orv::Error{"busy", "Cloud setup is busy; try again"};
        return QJsonObject{{"added", 1}, {"skipped", 1}};
    });
    importFile(backupFile("{}"));
    ASSERT_TRUE(waitUntil([&] { return button("restoreBackup")->isEnabled(); }));
    button("restoreBackup")->click();
    ASSERT_TRUE(waitUntil([&] { return status() == "Cloud setup is busy; try again"; }));
    // The refusal comes from the restore and not from the backup, so the review and its preview
    // stay usable.
    EXPECT_EQ(review(), "Review 2 printers (2 names shown):\nA · a\nB · b");
    ASSERT_TRUE(button("restoreBackup")->isEnabled());
    // Tried again directly, without choosing the file or uploading it a second time.
    button("restoreBackup")->click();
    ASSERT_TRUE(waitUntil([&] { return status().startsWith("Imported 1 printers; skipped 1"); }));
    const QList<QJsonObject> sent = collector.received("backup.restore");
    ASSERT_EQ(sent.size(), 2);
    // The retry has to send the same request, so the preview id and the preferences survive the
    // refusal.
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(sent[1]["previewId"], "pv-1");
}

}  // namespace
