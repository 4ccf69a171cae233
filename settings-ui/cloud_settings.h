#pragma once

#include <memory>

#include <QWidget>

#include "core/json.h"

namespace orv {

class IpcClient;

// The cloud page: the cloud server, sign-in and customer, the local printers that sync and their
// enrolment, the daily upload window and the sync status. It keeps nothing of its own: what it
// shows comes from the collector's cloud.state, and every action is a request to the collector.
class CloudSettings : public QWidget {
    Q_OBJECT

public:
    explicit CloudSettings(IpcClient& client, QWidget* parent = nullptr);
    ~CloudSettings() override;

    // Asks the collector for cloud.state; the main window calls it on every connection.
    void reload();
    // The "Server and printers" tab, with the keyboard in the server field.
    void focusSignIn();
    // One tick of the customer refresh timer; the timer calls it, tests may call it.
    void customerRefreshTick();

    class Impl;

signals:
    // The whole cloud.state reply, each time one has been applied.
    void stateChanged(orv::Json state);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
