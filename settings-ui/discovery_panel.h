#pragma once

#include <memory>

#include <QWidget>

namespace orv {

class IpcClient;

// The Discovery page: the collector scans a private network, the panel watches the progress once
// a second and adds a found printer through the printer editor. Its scan ends with the panel.
class DiscoveryPanel : public QWidget {
    Q_OBJECT

public:
    explicit DiscoveryPanel(IpcClient& client, QWidget* parent = nullptr);
    ~DiscoveryPanel() override;

    // The cloud-connection generation; -1 while unknown.
    void setGeneration(qint64 generation);
    // One tick of the progress timer; the timer calls it, tests may call it.
    void pollTick();

signals:
    void printerAdded();

protected:
    void showEvent(QShowEvent* event) override;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
