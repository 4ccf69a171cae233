#include <sys/stat.h>

#include <QFile>
#include <QGuiApplication>
#include <QJsonObject>

#include "card-render/card_file.h"
#include "card-render/card_renderer.h"
#include "card-render/exit_codes.h"
#include "card-render/platform/quiet_streams.h"
#include "card-render/render_environment.h"

int main(int argc, char** argv) {
    umask(077);
    orv::silenceStandardStreams();
    orv::prepareRenderEnvironment();

    // Qt sees only the program name, so no argument can be taken as a Qt option (such as
    // "-platform") and the count below is the caller's own.
    char programName[] = "orv-email-render";
    char* qtArgv[] = {programName, nullptr};
    int qtArgc = 1;
    QGuiApplication app(qtArgc, qtArgv);

    if (argc != 3) return orv::kRenderUsage;
    const QString inputPath = QFile::decodeName(argv[1]);
    const QString outputPath = QFile::decodeName(argv[2]);

    QJsonObject card;
    if (const orv::RenderExit read = orv::readCardFile(inputPath, card); read != orv::kRenderOk) {
        return read;
    }
    const orv::Result<QByteArray> png = orv::renderCard(card);
    if (!png.ok()) return orv::kRenderDrawFailed;
    return orv::writePngFile(outputPath, png.value());
}
