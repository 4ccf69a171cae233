#pragma once

#include <memory>

#include <QWidget>

class QShowEvent;

namespace orv {

class IpcClient;

// The Updates page: what the collector's update client reports, the releases its signed catalogue
// offers, and the check, approval and cancellation it carries out. The collector owns all update
// state; the panel keeps only the last status it was told.
class UpdatesPanel : public QWidget {
    Q_OBJECT

public:
    explicit UpdatesPanel(IpcClient& client, QWidget* parent = nullptr);
    ~UpdatesPanel() override;

    // The refresh timer's shot; the timer calls it, tests may call it.
    void refreshTick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
