// Records snapshots for printer "p1", from the given second on, until killed, printing one line per
// committed recording.
#include <cstdio>

#include <QDateTime>

#include "core/platform/process_start.h"
#include "storage/repository.h"
#include "storage/tests/repository_fixture.h"

// The loop has no end of its own, so the process leaves by itself only on failure: 64 for a wrong
// number of arguments, 1 for a storage error.
int main(int argc, char** argv) {
    orv::prepareProcess();
    if (argc != 3) return 64;
    try {
        orv::Repository repository(QString::fromLocal8Bit(argv[1]));
        // Each pass adds one millisecond, so times rise and never repeat: with argument 10, pass 3
        // records 00:00:10.003. Text that is not a number counts as 0.
        const QDateTime start = QDateTime::fromString("2026-03-01T00:00:00.000Z", Qt::ISODateWithMs)
                                    .addSecs(QByteArray(argv[2]).toLongLong());
        for (qint64 i = 0;; ++i) {
            const QString at = start.addMSecs(i).toString(Qt::ISODateWithMs);
            QJsonObject snapshot = orv::test::sampleSnapshot("p1", at);
            // Alternate conditions, so events are opened and resolved throughout the stream.
            const QJsonArray entries{
                orv::test::errorEntry(QString("bits:1:%1").arg(i % 3), "Paper jam", "warning")};
            // The key runs through bits:1:0, bits:1:1 and bits:1:2, so each snapshot drops the
            // previous error and brings another.
            snapshot["errors"] = QJsonObject{{"bits", orv::test::available(entries, at)},
                                             {"alerts", orv::test::available(QJsonArray(), at)}};
            const auto result =
                repository.recordSnapshot(snapshot, orv::test::sampleRegistration());
            if (!result.ok()) {
                std::fprintf(stderr, "%s\n", qPrintable(result.error().code));
                return 1;
            }
            std::printf("%s\n", qPrintable(at));
            // Output to a pipe is buffered, and a killed process would lose lines for recordings
            // already committed.
            std::fflush(stdout);
        }
    } catch (const orv::Error& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.code));
        return 1;
    }
}
