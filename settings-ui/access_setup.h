#pragma once

#include <memory>

#include <QWidget>

#include "core/json.h"

namespace orv {

class IpcClient;

// The Access page: what the collector reports about its cloud access, with shortcuts to the
// cloud sign-in and the Updates page. It shows the state and grants nothing.
class AccessSetup : public QWidget {
    Q_OBJECT

public:
    explicit AccessSetup(IpcClient& client, QWidget* parent = nullptr);
    ~AccessSetup() override;

    // Asks the collector for its access state; the latest request's answer wins.
    void reload();

signals:
    // Every applied state, unchanged from the collector (cleared flags after a failure).
    void stateChanged(const orv::Json& state);
    void accessReady();
    void requestCloudLogin();
    void requestUpdates();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
