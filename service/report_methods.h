#pragma once

#include <cstdint>

#include <QJsonObject>
#include <QString>

#include "core/clock.h"
#include "core/secure_bytes.h"
#include "service/method_guards.h"

namespace orv {

class ConfigurationBackup;
class IpcServer;
class Monitor;
class ReportJobs;
class Repository;

// The reports.* and backup.* methods, and the one backup upload they keep between calls.
class ReportMethods {
public:
    // The upload's age is measured in the time source's monotonic time.
    ReportMethods(Repository& repository, ReportJobs& reports, ConfigurationBackup& backup,
                  Monitor& monitor, IpcServer& ipc, TimeSource time, MethodGuards guards);

    QJsonObject start(const QJsonObject& params);
    QJsonObject state(const QJsonObject& params);
    QJsonObject read(const QJsonObject& params);
    QJsonObject page(const QJsonObject& params);
    QJsonObject cancel(const QJsonObject& params);

    QJsonObject downloadBackup();
    QJsonObject beginUpload(const QJsonObject& params);
    QJsonObject uploadChunk(const QJsonObject& params);
    QJsonObject previewUpload(const QJsonObject& params);
    QJsonObject previewPage(const QJsonObject& params);
    QJsonObject restoreBackup(const QJsonObject& params);
    // Wipes the upload; also when the service stops.
    void clearUpload();

private:
    void checkUpload(const QJsonObject& params) const;

    Repository& repository_;
    ReportJobs& reports_;
    ConfigurationBackup& backup_;
    Monitor& monitor_;
    IpcServer& ipc_;
    TimeSource time_;
    MethodGuards guards_;
    // Wiped whenever it is cleared; its age in monotonic time.
    SecureBytes uploadBytes_;
    QString uploadId_;
    std::int64_t uploadStartedMs_ = -1;
};

}  // namespace orv
