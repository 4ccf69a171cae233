#pragma once

#include <cstdint>
#include <functional>

#include <QJsonObject>
#include <QString>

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
    // uploadClock: monotonic milliseconds for the upload's age.
    ReportMethods(Repository& repository, ReportJobs& reports, ConfigurationBackup& backup,
                  Monitor& monitor, IpcServer& ipc, std::function<std::int64_t()> uploadClock,
                  MethodGuards guards);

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
    std::function<std::int64_t()> uploadClock_;
    MethodGuards guards_;
    // Wiped whenever it is cleared; its age by the upload clock.
    SecureBytes uploadBytes_;
    QString uploadId_;
    std::int64_t uploadStartedMs_ = -1;
};

}  // namespace orv
