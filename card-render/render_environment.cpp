#include "card-render/render_environment.h"

#include <QByteArray>
#include <QtGlobal>

#include "card-render/platform/font_configuration.h"

namespace orv {

namespace {

void dropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

void prepareRenderEnvironment() {
    qInstallMessageHandler(dropMessage);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // A failure leaves the system configuration in place; the embedded font still draws.
    useEmbeddedFontsOnly();
}

}  // namespace orv
