#pragma once

#include <chrono>
#include <memory>

#include <QJsonObject>
#include <QObject>

namespace orv {

class IpcServer;
class Upgrade;

// How long the session waits between accepted requests, and how long it may last at all.
struct MigrationTimings {
    std::chrono::milliseconds idle{60000};
    std::chrono::milliseconds lifetime{900000};
};

// Serves the four migration methods to the one peer that calls "migration.begin" first, and ends
// once: when an activation or rollback succeeds, when that peer goes away, or when time runs out.
class MigrationSession : public QObject {
    Q_OBJECT

public:
    MigrationSession(Upgrade& engine, const QJsonObject& manifest, IpcServer& server,
                     QObject* parent = nullptr, MigrationTimings timings = {});
    ~MigrationSession() override;

signals:
    void finished();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
