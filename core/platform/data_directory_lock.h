#pragma once

#include <memory>

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

namespace orv {

// Exclusive ownership of a data directory through its lock file "collector.lock". In hand-over
// mode the lock is held while the file also has a second, private name beside the data directory,
// which the update helper uses to keep the data while it swaps the installation. Released on
// destruction; a child program never inherits it.
class DataDirectoryLock {
public:
    DataDirectoryLock();
    DataDirectoryLock(const DataDirectoryLock&) = delete;
    DataDirectoryLock& operator=(const DataDirectoryLock&) = delete;
    ~DataDirectoryLock();

    // {"directory": the verified data directory}, "already-running" or "local-ownership".
    Result<QJsonObject> acquire(const QString& directory, bool handOver);
    // The held data directory; empty while unheld.
    QString directory() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
