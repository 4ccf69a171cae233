/*
 * Ends a settings session; the window's email form disconnects from the client in its destructor,
 * so the client must still exist then.
 */
#include "settings-ui/settings_session.h"

#include "core/ipc_client.h"
#include "settings-ui/main_window.h"

namespace orv {

void endSettingsSession(std::unique_ptr<MainWindow> window, std::unique_ptr<IpcClient> client) {
    window.reset();
    if (client) client->close();
    client.reset();
}

}  // namespace orv
