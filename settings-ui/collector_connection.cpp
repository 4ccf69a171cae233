/*
 * Opens the collector connection in three steps, each needing the result of the one before: check
 * the directory, load the key from it, connect with both. The first failure ends the attempt with
 * a message.
 */
#include "settings-ui/collector_connection.h"

#include <QDir>
#include <QMainWindow>
#include <QStatusBar>
#include <QString>

#include "core/ipc_client.h"
#include "core/ipc_key.h"
#include "core/platform/ownership.h"

namespace orv {

void connectToCollector(IpcClient& client, QMainWindow& window, const QString& dataDirectory) {
    QStatusBar* status = window.statusBar();
    const auto checked = ensurePrivateDirectory(QDir(dataDirectory).absolutePath(), false);
    if (!checked.ok()) {
        status->showMessage(QStringLiteral("Start the native collector before opening settings. ") +
                            checked.error().message);
        return;
    }
    // From here on the path that the check returned is used, not the one passed in.
    const QString directory = checked.value().value(u"directory").toString();
    auto key = loadIpcKey(directory, false);
    if (!key.ok()) {
        status->showMessage(key.error().message +
                            QStringLiteral(" Check secure storage and app signing."));
        return;
    }
    // The key is moved into the client, so it must not be read after this call.
    const auto started = client.connectTo(directory, std::move(key.value()));
    if (!started.ok()) status->showMessage(started.error().message);
}

}  // namespace orv
