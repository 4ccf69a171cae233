/*
 * Runs ReportJobs against a real database and checks the whole life of a job: start, the changed
 * signal, reading the result in chunks or pages, cancelling, expiry and replacement by the next
 * job. The fixture points TMPDIR at its own workspace, so a file a job leaves behind can be found
 * there afterwards. Tests start a job, take its final record from a signal spy with awaitChanged,
 * and then question the job by its id. Backups differ in that they are finished when startBackup
 * returns.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QRegularExpression>
#include <QSignalSpy>

#include "reports/report_jobs.h"
#include "reports/tests/report_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait.h"

namespace orv {
namespace {

using test::expectOk;
using test::printerConfig;

class ReportJobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousTmp = qgetenv("TMPDIR");
        // Qt takes its temporary directory from TMPDIR, so this must be set before a test creates
        // its ReportJobs. The fixture's own directories already exist by now and lie outside the
        // workspace, which keeps the database out of leftFiles.
        qputenv("TMPDIR", workspace.path().toUtf8());
        for (int i = 0; i < 30; ++i) {
            // These thirty printers, p0 to p29, are the 30 rows the fleet export must report, and
            // seedEvents spreads its faults over the same ids.
            database.addPrinter(
                printerConfig(QString("p%1").arg(i), QString("192.0.2.%1").arg(i), 161),
                test::latestState({}, {}));
        }
    }
    void TearDown() override { qputenv("TMPDIR", previousTmp); }

    // Files left anywhere below the collector's temporary directory.
    QStringList leftFiles() const {
        QStringList files;
        // Hidden files count too, so a temporary file with a leading dot is not missed. Empty
        // directories are not reported.
        QDirIterator it(workspace.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) files.append(it.next());
        return files;
    }
    QJsonObject awaitChanged(QSignalSpy& spy) {
        EXPECT_TRUE(test::waitUntil([&] { return !spy.isEmpty(); }, 20000));
        // Taking the signal out of the spy lets the next call wait for a new one, and lets a test
        // check that no further signal came. After a timeout the empty object makes the caller's
        // comparison fail instead of reading a missing entry.
        return spy.isEmpty() ? QJsonObject() : spy.takeFirst().at(0).toJsonObject();
    }
    QByteArray readAll(ReportJobs& jobs, const QString& id, qint64 limit) {
        QByteArray bytes;
        for (;;) {
            const QJsonObject chunk = expectOk(jobs.read(id, bytes.size(), limit));
            // An empty answer ends the loop; otherwise the same offset would be asked for again
            // without end.
            if (chunk.isEmpty()) return bytes;
            EXPECT_EQ(chunk["offset"].toInteger(), bytes.size());
            // Chunks are decoded one by one because base64 works in groups of three bytes: a chunk
            // of 1000 bytes leaves one over and ends in padding, so the joined text would not be
            // one valid encoding.
            bytes += QByteArray::fromBase64(chunk["data"].toString().toLatin1());
            EXPECT_EQ(chunk["nextOffset"].toInteger(), bytes.size());
            if (chunk["eof"].toBool()) return bytes;
        }
    }
    void seedEvents(int count) {
        // The recursive query counts from 1 to the given number, and x%30 assigns the faults to p0
        // to p29 in turn. A single statement keeps 100000 rows quick to insert. No resolvedAt is
        // given, so the faults stay open. A count below 1 still inserts one row, because the first
        // SELECT is unconditional.
        database.execute(QString("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n "
                                 "WHERE x<%1) INSERT INTO events(printerId,source,key,message,"
                                 "severity,firstSeen,lastSeen) SELECT 'p'||(x%30),'bits','k',"
                                 "'Paper jam in tray '||x,'critical','2026-03-01T08:00:00.000Z',"
                                 "'2026-03-01T08:00:00.000Z' FROM n")
                             .arg(count));
    }

    QTemporaryDir workspace;
    QByteArray previousTmp;
    test::ReportDatabase database;
};

TEST_F(ReportJobsTest, ExportIsReadBackInChunks) {
    ReportJobs jobs(database.path());
    QSignalSpy changed(&jobs, &ReportJobs::changed);
    const QJsonObject started = expectOk(jobs.start("fleet", {}));
    const QString id = started["jobId"].toString();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(id).hasMatch());
    // The returned record already has its final shape, with an empty result until the job ends.
    EXPECT_EQ(
        started,
        (QJsonObject{
            {"jobId", id}, {"kind", "fleet"}, {"status", "running"}, {"result", QJsonObject()}}));

    const QJsonObject ready = awaitChanged(changed);
    EXPECT_EQ(ready["status"], "ready");
    const QJsonObject result = ready["result"].toObject();
    EXPECT_EQ(result["rows"], 30);
    // The signal and status() must give the same record, so a client may rely on either.
    EXPECT_EQ(expectOk(jobs.status(id)), ready);

    const QByteArray bytes = readAll(jobs, id, 1000);
    EXPECT_EQ(bytes.size(), result["bytes"].toInteger());
    EXPECT_EQ(
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()),
        result["sha256"].toString());
    EXPECT_TRUE(bytes.startsWith("\"Name\",\"Address\","));
    // The chunk size must not affect the content: small and largest chunks add up to the same
    // bytes.
    EXPECT_EQ(readAll(jobs, id, 65536), bytes);

    const qint64 total = bytes.size();
    // Reading exactly at the end is allowed and gives an empty last chunk, while one byte further
    // is an error.
    EXPECT_EQ(expectOk(jobs.read(id, total, 10)), (QJsonObject{{"data", ""},
                                                               {"offset", total},
                                                               {"nextOffset", total},
                                                               {"eof", true},
                                                               {"total", total}}));
    EXPECT_EQ(jobs.read(id, total + 1, 10).error(),
              (Error{"read-failed", "Export could not be read"}));
    // A limit must lie between 1 and 65536; the values just outside are refused, not clamped.
    for (const qint64 limit : {0, 65537, -1}) {
        EXPECT_EQ(jobs.read(id, 0, limit).error(),
                  (Error{"invalid-input", "Invalid export chunk"}));
    }
    // Pages belong to usage reports, so a finished export still answers not-ready here.
    EXPECT_EQ(jobs.page(id, "").error(), (Error{"not-ready", "Usage report is not ready"}));
    EXPECT_EQ(jobs.status("0123456789abcdef0123456789abcdef").error(),
              (Error{"not-found", "Report is no longer available"}));

    // Cancelling a finished export drops its file and keeps its result.
    const QJsonObject cancelled = expectOk(jobs.cancel(id));
    EXPECT_EQ(cancelled["status"], "cancelled");
    EXPECT_EQ(cancelled["result"], result);
    EXPECT_EQ(jobs.read(id, 0, 10).error(), (Error{"not-ready", "Export is not ready"}));
    EXPECT_TRUE(leftFiles().isEmpty()) << leftFiles().join(", ").toStdString();
    // awaitChanged took the signal for the finished export, so an empty spy shows that this
    // cancellation was told only through its return value.
    EXPECT_TRUE(changed.isEmpty());
}

TEST_F(ReportJobsTest, OneJobAtATime) {
    ReportJobs jobs(database.path());
    QSignalSpy changed(&jobs, &ReportJobs::changed);
    const QString id = expectOk(jobs.start("report", {}))["jobId"].toString();
    // The kind is checked before the running job, so these give invalid-input and not busy. Names
    // are case-sensitive, and a backup cannot be started by this route.
    for (const char* kind : {"Fleet", "backup", "Usage", ""}) {
        EXPECT_EQ(jobs.start(kind, {}).error(), (Error{"invalid-input", "Invalid report kind"}));
    }
    EXPECT_EQ(jobs.start("history", {}).error(), (Error{"busy", "A report is already running"}));
    EXPECT_EQ(jobs.startBackup("{}").error(), (Error{"busy", "A report is already running"}));
    EXPECT_EQ(expectOk(jobs.status(id))["status"], "running");
    EXPECT_EQ(jobs.read(id, 0, 10).error(), (Error{"not-ready", "Export is not ready"}));

    EXPECT_EQ(awaitChanged(changed)["status"], "ready");
    const QString next = expectOk(jobs.start("history", {}))["jobId"].toString();
    EXPECT_NE(next, id);
    // Starting a job discards the finished one before it, so its id is no longer known.
    EXPECT_EQ(jobs.status(id).error(), (Error{"not-found", "Report is no longer available"}));
    const QJsonObject history = awaitChanged(changed);
    EXPECT_EQ(history["jobId"], next);
    // No events were seeded, and an empty history is still a successful export.
    EXPECT_EQ(history["result"].toObject()["rows"], 0);

    // A report that reads as ready no longer holds the way for the next one, even while its
    // worker thread is still winding down.
    for (int i = 0; i < 200; ++i) {
        const Result<QJsonObject> again = jobs.start(i % 2 ? "history" : "fleet", {});
        ASSERT_TRUE(again.ok()) << "start " << i << ": " << again.error().message.toStdString();
        ASSERT_EQ(awaitChanged(changed)["status"], "ready");
    }
}

TEST_F(ReportJobsTest, UsageReportsAndTheirExport) {
    database.addSnapshot("p1", "2026-03-10T10:00:00.000Z",
                         test::countSnapshot("p1", "2026-03-10T10:00:00.000Z", 100));
    database.addSnapshot("p1", "2026-03-10T11:00:00.000Z",
                         test::countSnapshot("p1", "2026-03-10T11:00:00.000Z", 130));
    const QJsonObject filters{
        {"from", "2026-03-10"}, {"to", "2026-03-10"}, {"group", "day"}, {"timezone", "UTC"}};
    ReportJobs jobs(database.path());
    QSignalSpy changed(&jobs, &ReportJobs::changed);
    // Both readings fall on the one day asked for, an hour apart, so the usage is 130 - 100 = 30.
    // The first reading has nothing before it to be compared with, which gives the note.
    const QString id = expectOk(jobs.start("usage", filters))["jobId"].toString();
    const QJsonObject ready = awaitChanged(changed);
    EXPECT_EQ(ready["status"], "ready");
    const QJsonObject first{
        {"rows", QJsonArray{QJsonObject{{"printerId", "p1"},
                                        {"name", "Printer p1"},
                                        {"period", "2026-03-10"},
                                        {"unit", "impressions"},
                                        {"color", QJsonValue()},
                                        {"mono", QJsonValue()},
                                        {"total", 30},
                                        {"notes", QJsonArray{"Partial: first reading "
                                                             "establishes baseline"}}}}},
        {"nextCursor", ""},
        {"hasMore", false}};
    EXPECT_EQ(ready["result"], first);
    EXPECT_EQ(expectOk(jobs.page(id, "")), first);
    EXPECT_EQ(jobs.page(id, "x").error(), (Error{"invalid-input", "Invalid report page"}));
    // A usage report is handed out in pages and has no export to read, the reverse of the check on
    // the CSV job below.
    EXPECT_EQ(jobs.read(id, 0, 10).error(), (Error{"not-ready", "Export is not ready"}));

    const QString csv = expectOk(jobs.start("usage-csv", filters))["jobId"].toString();
    EXPECT_EQ(jobs.page(id, "").error(), (Error{"not-found", "Report is no longer available"}));
    EXPECT_EQ(awaitChanged(changed)["result"].toObject()["rows"], 1);
    EXPECT_EQ(jobs.page(csv, "").error(), (Error{"not-ready", "Usage report is not ready"}));
    // Counts that are null in the JSON rows become empty quoted fields, and lines end in CRLF.
    EXPECT_EQ(readAll(jobs, csv, 65536),
              "\"Printer\",\"Period\",\"Unit\",\"Color\",\"B&W\",\"Total\",\"Coverage notes\"\r\n"
              "\"Printer p1\",\"2026-03-10\",\"impressions\",\"\",\"\",\"30\","
              "\"Partial: first reading establishes baseline\"\r\n");

    for (const char* kind : {"usage", "usage-csv"}) {
        QJsonObject week = filters;
        week["group"] = "week";
        // A wrong grouping does not stop the start: the job gets an id, and the refusal arrives
        // later as a failed record.
        const QString refused = expectOk(jobs.start(kind, week))["jobId"].toString();
        EXPECT_EQ(awaitChanged(changed),
                  (QJsonObject{{"jobId", refused},
                               {"kind", kind},
                               {"status", "failed"},
                               {"result", QJsonObject{{"code", "invalid-input"},
                                                      {"message",
                                                       "Choose valid dates within one "
                                                       "year, grouping and timezone"}}}}));
    }
    EXPECT_TRUE(leftFiles().isEmpty()) << leftFiles().join(", ").toStdString();
}

TEST_F(ReportJobsTest, CancelStopsALongExportAndLeavesNoFile) {
    // So many rows keep the export busy long enough for the cancellation to reach it while it
    // runs.
    seedEvents(100000);
    ReportJobs jobs(database.path());
    QSignalSpy changed(&jobs, &ReportJobs::changed);
    const QString id = expectOk(jobs.start("history", {}))["jobId"].toString();
    // The status changes at once, but the worker ends later; its signal brings the final result.
    // The file must be gone by the time that signal is handled.
    EXPECT_EQ(expectOk(jobs.cancel(id))["status"], "cancelled");
    const QJsonObject ended = awaitChanged(changed);
    EXPECT_EQ(ended, (QJsonObject{{"jobId", id},
                                  {"kind", "history"},
                                  {"status", "cancelled"},
                                  {"result", QJsonObject{{"code", "cancelled"},
                                                         {"message", "Report cancelled"}}}}));
    EXPECT_TRUE(leftFiles().isEmpty()) << leftFiles().join(", ").toStdString();
}

TEST_F(ReportJobsTest, StoppingOrDestroyingWaitsForTheWorker) {
    seedEvents(100000);
    auto jobs = std::make_unique<ReportJobs>(database.path());
    QSignalSpy changed(jobs.get(), &ReportJobs::changed);
    const QString id = expectOk(jobs->start("history", {}))["jobId"].toString();
    jobs->stop();
    // There is no wait for a signal here, so stop() itself must not return before the worker has
    // removed its file.
    EXPECT_TRUE(leftFiles().isEmpty()) << leftFiles().join(", ").toStdString();
    EXPECT_EQ(expectOk(jobs->status(id))["status"], "cancelled");
    // A stopped object still accepts a new job, and this one is left running so that the
    // destructor has a worker to wait for.
    expectOk(jobs->start("history", {}));
    jobs.reset();
    // The condition never holds, so this simply lets 100 ms pass, in which a worker that outlived
    // its owner could still write a file.
    test::waitUntil([] { return false; }, 100);
    EXPECT_TRUE(leftFiles().isEmpty()) << leftFiles().join(", ").toStdString();
}

TEST_F(ReportJobsTest, UntouchedJobsExpire) {
    test::ManualClock clock;
    ReportJobs jobs(database.path(), nullptr, clock.source());
    const QString id = expectOk(jobs.startBackup("{}\n"))["jobId"].toString();
    // Exactly 600000 without a call is still within the limit; the longer gap that follows is past
    // it.
    clock.advance(600000);
    EXPECT_EQ(expectOk(jobs.status(id))["status"], "ready");
    clock.advance(600001);
    EXPECT_EQ(jobs.status(id).error(), (Error{"not-found", "Report is no longer available"}));
    // The whole workspace must be empty, which also catches a directory left behind without files,
    // something leftFiles would not show.
    EXPECT_TRUE(QDir(workspace.path()).isEmpty());
}

TEST_F(ReportJobsTest, BackupOfAtMostOneMebibyte) {
    ReportJobs jobs(database.path());
    // 1048576 bytes is exactly the limit, and reading them back takes 16 full chunks of 65536. One
    // byte more is refused.
    const QByteArray bytes(1048576, 'b');
    const QJsonObject stored = expectOk(jobs.startBackup(bytes));
    const QString id = stored["jobId"].toString();
    EXPECT_EQ(stored["kind"], "backup");
    EXPECT_EQ(stored["status"], "ready");
    EXPECT_EQ(
        stored["result"],
        (QJsonObject{
            {"bytes", 1048576},
            {"sha256", QString::fromLatin1(
                           QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())}}));
    EXPECT_EQ(readAll(jobs, id, 65536), bytes);
    EXPECT_EQ(jobs.startBackup(bytes + 'x').error(),
              (Error{"size-limit", "Configuration backup exceeds 1 MiB"}));
    // A refused backup must leave the stored one as it was, although an accepted job would have
    // replaced it.
    EXPECT_EQ(expectOk(jobs.status(id)), stored);
}

}  // namespace
}  // namespace orv
