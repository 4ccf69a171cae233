#include "storage/migration_mode.h"

#include <cstdio>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTimer>

#include "core/credential_store.h"
#include "core/ipc_server.h"
#include "core/platform/ownership.h"
#include "core/platform/protected_file_backend.h"
#include "storage/upgrade.h"

namespace orv {
namespace {

// Lets the last reply frame leave before the process ends.
constexpr int kQuitDelayMs = 100;

void writeReadinessLine(const QString& directory) {
    const QJsonObject line{{"directory", directory}, {"migrationReady", true}};
    const QByteArray text = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout);
    std::fflush(stdout);
}

}  // namespace

int runMigrationMode(QCoreApplication& app, const QString& legacyDirectory,
                     const QString& dataDirectory, MigrationTimings timings) {
    SecureBytes key = readMigrationBootstrapKey();
    const QString directory =
        unwrap(ensurePrivateDirectory(dataDirectory, true)).value("directory").toString();
    // The store the collector itself opens later, so the imported secrets stay reachable.
    const QString root = directory + "/credentials";
    auto credentials = std::make_unique<CredentialStore>(root, makeProtectedFileBackend(root));
    auto engine = std::make_unique<Upgrade>(*credentials);
    const QJsonObject manifest = unwrap(engine->prepare(legacyDirectory, directory));

    // The channel directory has a lock and a pipe of its own, apart from those of a collector.
    auto server = std::make_unique<IpcServer>();
    const QJsonObject listening =
        unwrap(server->listen(directory + "/upgrade/channel", std::move(key)));
    auto session = std::make_unique<MigrationSession>(*engine, manifest, *server, nullptr, timings);
    QObject::connect(session.get(), &MigrationSession::finished, &app,
                     [&app] { QTimer::singleShot(kQuitDelayMs, &app, &QCoreApplication::quit); });
    writeReadinessLine(listening.value("directory").toString());

    const int status = app.exec();
    session.reset();
    server.reset();
    engine.reset();
    credentials.reset();
    key.clear();
    return status;
}

}  // namespace orv
