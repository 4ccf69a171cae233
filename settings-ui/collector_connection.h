#pragma once

class QMainWindow;
class QString;

namespace orv {

class IpcClient;

// Starts the one connection to the collector that serves the data directory: its directory and
// key are checked here first, and what stops the attempt is shown in the window's status bar.
void connectToCollector(IpcClient& client, QMainWindow& window, const QString& dataDirectory);

}  // namespace orv
