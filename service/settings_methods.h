#pragma once

#include <QJsonObject>
#include <QPointer>
#include <QString>

#include "service/method_guards.h"

namespace orv {

class CloudStore;
class IpcServer;
class Lifecycle;
class Monitor;
class Repository;

// settings.get, settings.save and runtime.info. The lifecycle and the storage error are the
// service's, read at each call: the lifecycle is attached after the methods are registered.
class SettingsMethods {
public:
    SettingsMethods(Repository& repository, CloudStore& cloud, Monitor& monitor, IpcServer& ipc,
                    const QPointer<Lifecycle>& lifecycle, const QString& storageError,
                    MethodGuards guards);

    QJsonObject get() const;
    QJsonObject save(const QJsonObject& params);
    QJsonObject runtimeInfo() const;

private:
    Repository& repository_;
    CloudStore& cloud_;
    Monitor& monitor_;
    IpcServer& ipc_;
    const QPointer<Lifecycle>& lifecycle_;
    const QString& storageError_;
    MethodGuards guards_;
};

}  // namespace orv
