#pragma once

#include <memory>

#include <QMainWindow>

namespace orv {

class IpcClient;

// The settings window: a sidebar of page buttons beside the page stack, over the process's one
// connection to the collector.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    enum Page {
        FleetPage = 0,
        CloudPage = 1,
        ReportsPage = 2,
        DiscoveryPage = 3,
        EmailPage = 4,
        SettingsPage = 5,
        AccessPage = 6,
        UpdatesPage = 7,
    };

    explicit MainWindow(IpcClient& client, QWidget* parent = nullptr);
    ~MainWindow() override;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
