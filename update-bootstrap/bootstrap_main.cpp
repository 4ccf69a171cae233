// orv-update-bootstrap: run once by the product's installer to install the updater; also reports
// its own build like every updater-side program.
#include <cstdio>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/headers/error.h"
#include "core/platform/process_start.h"
#include "update-bootstrap/updater_bootstrap.h"
#include "updates/installation/build_identity.h"
#include "updates/installation/startup_checks.h"

namespace {

constexpr int kFailed = 2;
constexpr int kUsage = 64;

int printLine(std::FILE* stream, const QByteArray& line, int exitCode) {
    std::fputs((line + "\n").constData(), stream);
    std::fflush(stream);
    return exitCode;
}

int printJson(const QJsonObject& object) {
    // QJsonDocument writes an object's keys in sorted order.
    return printLine(stdout, QJsonDocument(object).toJson(QJsonDocument::Compact), 0);
}

// The installer tells failures apart by their code alone; the message stays unprinted.
int printFailure(const orv::Error& error) {
    return printLine(stderr, error.code.toUtf8(), kFailed);
}

int runBootstrap(const QString& configPath, const QString& artifactPath) {
    using namespace orv::updates;
    auto configuration = readOwnedJsonFile(configPath);
    if (!configuration.ok()) {
        return printFailure({"bootstrap-required", "Protected bootstrap input required"});
    }
    BootstrapPlatform platform;
    const auto result = runUpdaterBootstrap(configuration.value(), artifactPath,
                                            QCoreApplication::applicationDirPath(),
                                            defaultUpdaterDirectory(), platform);
    if (!result.ok()) return printFailure(result.error());
    return printJson(result.value());
}

}  // namespace

int main(int argc, char** argv) {
    orv::prepareProcess();
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 2 && arguments[1] == "--runtime-info") {
        const QJsonObject build = orv::updates::buildIdentity();
        return printJson({{"appVersion", build.value("version")}, {"build", build}});
    }
    if (arguments.size() == 5 && arguments[1] == "--config" && arguments[3] == "--artifact") {
        return runBootstrap(arguments[2], arguments[4]);
    }
    return kUsage;
}
