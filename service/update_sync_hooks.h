#pragma once

#include <functional>

#include <QJsonObject>
#include <QString>

namespace orv {

class CloudTransport;
class SyncPart;

// The entry point's hold on the cloud sync's update hooks, so that they are removed before the
// update objects they reach go away.
class UpdateSyncHooks {
public:
    explicit UpdateSyncHooks(SyncPart& sync) : sync_(sync) {}

    void installStatusProviders(std::function<QJsonObject()> reportProvider,
                                std::function<QString()> installedChannel,
                                CloudTransport* transport);
    // The target hooks of a collector without a cloud update session.
    void installStubs(std::function<void(const QJsonObject&, const QJsonObject&)> targetObserver,
                      std::function<void()> withdrawnHook);
    // Removes the status providers, and the stubs when they were installed.
    void clear();

private:
    SyncPart& sync_;
    bool stubs_ = false;
};

}  // namespace orv
