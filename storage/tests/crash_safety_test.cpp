/*
 * Kills a separate writer process in mid-stream three times and checks that each timestamp it
 * printed in full is in both the history and the forwarding journal. The database file carries
 * over from round to round, and so does the set of acknowledged timestamps, so a later crash must
 * not lose earlier rows either. The child's output is the acknowledgement, and the database is
 * inspected once the child has ended.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QSet>

#include "storage/repository.h"
#include "storage/tests/repository_fixture.h"

namespace orv::test {
namespace {

// A recording that was acknowledged survives a kill at any point, and the file stays sound.
TEST_F(RepositoryTest, KilledWriterLosesNoAcknowledgedRecording) {
    {
        // The scope closes this repository before the writer process starts on the same file.
        Repository repository(dbPath());
        expectOk(repository.savePrinter(printerConfig("p1", "192.0.2.10", 161), {}));
    }
    QSet<QString> acknowledged;
    for (int round = 0; round < 3; ++round) {
        QProcess writer;
        // The second argument is 0, 3600 and 7200 over the three rounds.
        writer.start(ORV_RECORD_STREAM, {dbPath(), QString::number(round * 3600)});
        ASSERT_TRUE(writer.waitForStarted());
        QByteArray output;
        // Kill at a different point of the stream each round.
        const int wanted = 20 + round * 17;
        // The rounds wait for 20, 37 and 54 lines. Ten seconds without output also end the loop,
        // and the line count below then fails.
        while (output.count('\n') < wanted && writer.waitForReadyRead(10000)) {
            output += writer.readAllStandardOutput();
        }
        writer.kill();
        ASSERT_TRUE(writer.waitForFinished(10000));
        // Lines may have reached the pipe between the last read and the kill. They count as
        // acknowledged as well.
        output += writer.readAllStandardOutput();
        ASSERT_GE(output.count('\n'), wanted) << writer.readAllStandardError().toStdString();
        // A writer that ended by itself would prove nothing about a crash.
        ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit);
        // A line cut short was never acknowledged.
        for (const QByteArray& line : output.split('\n')) {
            if (line.endsWith('Z')) acknowledged.insert(QString::fromLatin1(line));
        }

        EXPECT_EQ(shell("PRAGMA integrity_check"), "ok");
        const QStringList history =
            shell("SELECT observedAt FROM snapshots").split('\n', Qt::SkipEmptyParts);
        const QStringList journal =
            shell("SELECT created FROM forwarding_journal").split('\n', Qt::SkipEmptyParts);
        const QSet<QString> stored(history.begin(), history.end());
        const QSet<QString> forwarded(journal.begin(), journal.end());
        for (const QString& at : acknowledged) {
            EXPECT_TRUE(stored.contains(at)) << at.toStdString();
            EXPECT_TRUE(forwarded.contains(at)) << at.toStdString();
        }
        // One event is still open after each round, so restarting the writer must not open
        // another.
        EXPECT_EQ(shell("SELECT count(*) FROM events WHERE resolvedAt IS NULL"), "1");
    }
}

}  // namespace
}  // namespace orv::test
