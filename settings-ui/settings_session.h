#pragma once

#include <memory>

namespace orv {

class IpcClient;
class MainWindow;

// The end of a settings process's event loop: the window goes first (its discovery panel stops
// its scan and an open editor drops its detection), then the client closes, writing out what they
// queued.
void endSettingsSession(std::unique_ptr<MainWindow> window, std::unique_ptr<IpcClient> client);

}  // namespace orv
