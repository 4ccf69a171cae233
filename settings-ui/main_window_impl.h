#pragma once

#include <QJsonObject>
#include <QString>

#include "core/json.h"
#include "settings-ui/main_window.h"

class QButtonGroup;
class QLabel;
class QStackedWidget;

namespace orv {

class IpcClient;

// The window's state and handlers; the pages' own parts live in their files.
class MainWindow::Impl {
public:
    Impl(MainWindow* window, IpcClient& client);

    void build();
    void reload();
    void connectionLost();
    void applyGeneration(const QJsonObject& state);
    void handleNotification(const QString& event, const Json& params);
    void showPage(int index);
    void updateActions();
    // runtime.info: the desktop capabilities and, until the cloud page reports it, the
    // cloud-connection generation.
    void loadRuntimeInfo();
    void showStatus(const QString& message, int timeoutMs = 0);

    MainWindow* window;
    IpcClient& client;
    QStackedWidget* pages = nullptr;
    QButtonGroup* navigation = nullptr;
    QLabel* pageTitle = nullptr;
    QLabel* pageSubtitle = nullptr;
    qint64 generation = -1;
    quint64 runtimeInfoCounter = 0;
};

}  // namespace orv
