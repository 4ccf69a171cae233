// Stands in for the collector's "--migration" branch until the entry point runs migration mode:
//   migration_mode_host --legacy-dir L --data-dir D [--idle-ms N] [--lifetime-ms N]
// The timer options shorten the session's timers for tests.
#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>

#include "core/headers/error.h"
#include "core/platform/process_start.h"
#include "storage/migration_mode.h"

int main(int argc, char** argv) {
    orv::prepareProcess();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption legacy("legacy-dir", "Legacy profile", "directory");
    const QCommandLineOption data("data-dir", "Native data directory", "directory");
    const QCommandLineOption idle("idle-ms", "Idle limit", "ms", "60000");
    const QCommandLineOption lifetime("lifetime-ms", "Session limit", "ms", "900000");
    parser.addOptions({legacy, data, idle, lifetime});
    parser.process(app);
    orv::MigrationTimings timings;
    timings.idle = std::chrono::milliseconds(parser.value(idle).toLongLong());
    timings.lifetime = std::chrono::milliseconds(parser.value(lifetime).toLongLong());
    try {
        return orv::runMigrationMode(app, parser.value(legacy), parser.value(data), timings);
    } catch (const orv::Error& error) {
        const QByteArray line =
            QJsonDocument(QJsonObject{{"error", error.toJson()}}).toJson(QJsonDocument::Compact) +
            '\n';
        std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
        return 1;
    }
}
