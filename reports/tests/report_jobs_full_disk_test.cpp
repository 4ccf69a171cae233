// Report jobs whose workspace is on a really full volume (a small tmpfs of the test's own, as the
// temporary directory): full to the last block, or with room for only part of the export, the
// job fails with "write-failed" and hands out nothing, and no file is left in the workspace; with
// room enough the same job is ready with the whole file.
#include <gtest/gtest.h>

#include <functional>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonDocument>
#include <QSignalSpy>

#include "reports/report_jobs.h"
#include "reports/tests/report_fixture.h"
#include "tests/support/small_volume.h"
#include "tests/support/wait.h"

namespace orv {
namespace {

using test::SmallVolume;

constexpr qint64 kPage = 4096;

class ReportJobsFullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const QString why = SmallVolume::unavailable(); !why.isEmpty()) {
            GTEST_SKIP() << why.toStdString();
        }
        ASSERT_TRUE(volume.error().isEmpty()) << volume.error().toStdString();
        // Their fleet and counter reports are a few pages, below Qt's write buffer of 16 KiB,
        // where a buffered save file reports every write done.
        for (int i = 0; i < 30; ++i) {
            database.addPrinter(
                test::printerConfig(QString("p%1").arg(i), QString("192.0.2.%1").arg(i), 161),
                test::latestState({}, {}));
        }
        // A fault history of a few hundred kilobytes, all of it resolved: the fleet and counter
        // reports show only open faults.
        database.execute(
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<4000) "
            "INSERT INTO events(printerId,source,key,message,severity,firstSeen,lastSeen,"
            "resolvedAt) SELECT 'p'||(x%30),'bits','k','Paper jam in tray '||x,'critical',"
            "'2026-03-01T08:00:00.000Z','2026-03-01T08:00:00.000Z','2026-03-01T09:00:00.000Z' "
            "FROM n");
        previousTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", volume.path().toUtf8());
    }
    void TearDown() override { qputenv("TMPDIR", previousTmp); }

    // Files left below the temporary directory, but the volume's own filling.
    QStringList leftFiles() const {
        QStringList files;
        QDirIterator it(volume.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            if (file != volume.path() + "/.filling") files.append(file);
        }
        return files;
    }

    // The job's record once it has ended.
    static QJsonObject finished(ReportJobs& jobs, const QJsonObject& started) {
        const QString id = started["jobId"].toString();
        QJsonObject record = started;
        test::waitUntil(
            [&] {
                record = jobs.status(id).ok() ? jobs.status(id).value() : QJsonObject();
                return record["status"] != "running";
            },
            60000);
        return record;
    }

    static QByteArray readAll(ReportJobs& jobs, const QString& id) {
        QByteArray bytes;
        for (;;) {
            const auto chunk = jobs.read(id, bytes.size(), 65536);
            if (!chunk.ok()) return "<" + chunk.error().message.toUtf8() + ">";
            bytes += QByteArray::fromBase64(chunk.value()["data"].toString().toLatin1());
            if (chunk.value()["eof"].toBool()) return bytes;
        }
    }

    test::ReportDatabase database;
    SmallVolume volume{1024 * 1024};
    QByteArray previousTmp;
};

TEST_F(ReportJobsFullDiskTest, AJobThatDoesNotFitFailsAndLeavesNothing) {
    struct Case {
        const char* name;
        qint64 room;
        std::function<Result<QJsonObject>(ReportJobs&)> start;
        const char* message;
    };
    const QByteArray backup(12000, 'b');
    const Case cases[] = {
        {"fleet, full to the last block", 0, [](ReportJobs& j) { return j.start("fleet", {}); },
         "Export could not be written"},
        {"counter report, room for a page", kPage,
         [](ReportJobs& j) { return j.start("report", {}); }, "Export could not be written"},
        {"history, room for a page", kPage, [](ReportJobs& j) { return j.start("history", {}); },
         "Export could not be written"},
        {"backup, full to the last block", 0,
         [&](ReportJobs& j) { return j.startBackup(backup.left(3000)); },
         "Backup could not be completed"},
        {"backup, room for a page", kPage, [&](ReportJobs& j) { return j.startBackup(backup); },
         "Backup could not be completed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(volume.release());
        ASSERT_TRUE(volume.fill(c.room));
        ReportJobs jobs(database.path());
        const Result<QJsonObject> started = c.start(jobs);
        if (started.ok()) {
            const QJsonObject record = finished(jobs, started.value());
            EXPECT_EQ(record["status"], "failed") << QJsonDocument(record).toJson().toStdString();
            EXPECT_EQ(record["result"],
                      (QJsonObject{{"code", "write-failed"}, {"message", c.message}}));
            EXPECT_FALSE(jobs.read(record["jobId"].toString(), 0, 65536).ok());
        } else {
            EXPECT_EQ(started.error(), (Error{"write-failed", c.message}));
        }
        EXPECT_TRUE(leftFiles().isEmpty()) << leftFiles().join(", ").toStdString();
    }
}

// With room for the whole file, the same jobs are ready and hand out all of it.
TEST_F(ReportJobsFullDiskTest, AJobThatFitsIsReady) {
    for (const char* kind : {"fleet", "history", "report"}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(volume.release());
        QByteArray whole;
        {
            ReportJobs jobs(database.path());
            const QJsonObject record = finished(jobs, jobs.start(kind, {}).value());
            ASSERT_EQ(record["status"], "ready");
            whole = readAll(jobs, record["jobId"].toString());
        }
        ASSERT_TRUE(volume.fill((whole.size() + kPage - 1) / kPage * kPage));
        ReportJobs jobs(database.path());
        const QJsonObject record = finished(jobs, jobs.start(kind, {}).value());
        EXPECT_EQ(record["status"], "ready");
        EXPECT_EQ(record["result"]["sha256"].toString(),
                  QString::fromLatin1(
                      QCryptographicHash::hash(whole, QCryptographicHash::Sha256).toHex()));
        EXPECT_EQ(readAll(jobs, record["jobId"].toString()), whole);
    }
}

}  // namespace
}  // namespace orv
